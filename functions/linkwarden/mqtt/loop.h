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

// The threads that carry the connections: a few I/O loops, each waiting on
// its sockets with epoll, and a pool of workers for the steps that may block
// (calls to the local IPC server, the client and device tables).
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
  IoLoop();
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

 private:
  void Run();

  int epfd_ = -1;
  int wakeFd_ = -1;
  std::mutex mu_;
  std::vector<std::shared_ptr<Pollable>> woken_;  // guarded by mu_
  // Loop thread only.
  std::unordered_map<int, std::shared_ptr<Pollable>> registered_;
  std::vector<std::shared_ptr<Pollable>> retired_;
};

// Runs tasks on a pool of threads with small stacks that grows on demand up
// to a limit and shrinks when idle. Tasks queue when every thread is busy.
class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, size_t stackBytes);
  ~WorkerPool() = delete;  // the pool lives as long as the process
  void Submit(std::function<void()> task);

  static WorkerPool& Shared();

 private:
  static void* ThreadMain(void* self);
  void Work();

  const size_t maxThreads_;
  const size_t stackBytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

// Starts a detached thread with a small stack.
void StartThread(std::function<void()> body, size_t stackBytes = 256 * 1024);

}  // namespace linkwarden::mqtt
