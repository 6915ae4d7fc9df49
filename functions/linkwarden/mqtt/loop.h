#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "commons/sync/mutex.h"
#include "functions/linkwarden/mqtt/draining.h"
#include "functions/linkwarden/mqtt/strangers.h"

// The threads that carry the connections: a few I/O loops, each waiting on
// its sockets with epoll (and for the next deadline of its strangers), and
// two pools of workers for the steps that may block. Forwards to the local
// IPC server wait as long as that server takes, so they have a pool of their
// own: connection work (CONNECT registration, take-over, clean-up) never
// queues behind them.
namespace linkwarden::mqtt {

// Something an I/O loop drives. Both calls run on the loop's own thread.
class Pollable {
 public:
  virtual ~Pollable() = default;
  // Socket readiness (epoll event bits).
  virtual void OnEvents(uint32_t events) = 0;
  // Another thread asked the loop to look at this object (Wake).
  virtual void OnWake() = 0;
};

class IoLoop {
 public:
  // strangersCap: the loop's share of the strangers' cap.
  explicit IoLoop(size_t strangersCap);
  ~IoLoop() = delete;  // loops live as long as the process
  IoLoop(const IoLoop&) = delete;
  IoLoop& operator=(const IoLoop&) = delete;

  // Any thread: have OnWake run soon on the loop thread. The object stays
  // alive at least until then.
  void Wake(std::shared_ptr<Pollable> p);

  // Loop thread only. Registered objects stay alive while registered;
  // events are edge-triggered.
  void Register(int fd, uint32_t events, std::shared_ptr<Pollable> p);
  void Unregister(int fd);

  // The loop for a new connection, round robin over a fixed set.
  static IoLoop& Next();

  // Loop thread only: the loop's connections that have no CONNECT accepted
  // yet, with its share of their cap. The loop ends those whose deadline
  // passes.
  Strangers::Set& strangers() { return strangers_; }
  // Loop thread only: the loop's connections that drain after their
  // reader ended; the loop stops those whose time is up.
  Draining::Deadlines& drains() { return drains_; }

  // Any thread, for a new connection that finds no descriptor free: the loop
  // with the most strangers that may make room expels one soon. One such
  // request is out at a time: a caller that asks again before a loop has
  // taken it up adds none. False when no loop has a stranger to expel.
  static bool ExpelAStranger();

  // True on the thread of any loop.
  static bool OnLoopThread();

  // For tests: the objects woken and not yet handed to OnWake.
  size_t Woken() const;

 private:
  void Run();
  // Wakes the loop from epoll_wait.
  void poke();
  // The epoll_wait timeout of an idle loop: until its next deadline.
  int idleTimeout() const;
  void expireDue();

  int epfd_ = -1;
  int wakeFd_ = -1;
  mutable commons::sync::Mutex mu_;
  std::vector<std::shared_ptr<Pollable>> woken_ GUARDED_BY(mu_);  // any thread; drained by the loop
  bool sleeping_ GUARDED_BY(mu_) = false;    // the loop waits, or is about to, for its next event
  bool expelAsked_ GUARDED_BY(mu_) = false;  // ExpelAStranger's request, for the loop
  // Loop thread only.
  std::unordered_map<int, std::shared_ptr<Pollable>> registered_;
  std::vector<std::shared_ptr<Pollable>> retired_;
  Strangers::Set strangers_;
  Draining::Deadlines drains_;
};

// Runs tasks on a pool of threads with small stacks that grows on demand up
// to a limit and shrinks when idle. Tasks queue when every thread is busy, or
// when the system refuses another thread.
class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t stackBytes);
  ~WorkerPool() = delete;  // the pool lives as long as the process
  void Submit(std::function<void()> task);

  // CONNECT registration and take-over, clean-up of an ended connection:
  // short steps that wait at most for a table's lock or a bounded take-over.
  static WorkerPool& Connections();
  // Forwards to the local IPC server, at most one in flight per device
  // (lanes.h): one thread per device whose forward waits, however long the
  // server takes. Each forward in flight holds a place of the connection
  // budget, so as many threads as places serve them all; no more run, as
  // each keeps its connection to the IPC server open.
  static WorkerPool& Forwards();

  size_t Threads() const;

 private:
  void Work();

  const size_t maxThreads_;
  const size_t stackBytes_;
  mutable commons::sync::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  size_t threads_ GUARDED_BY(mu_) = 0;
  size_t idle_ GUARDED_BY(mu_) = 0;
};

// Starts a detached thread with a small stack; false when the system refuses.
bool StartThread(std::function<void()> body, size_t stackBytes = 256 * 1024);

}  // namespace linkwarden::mqtt
