#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A stand-in for the local IPC server that accepts connections, reads
// requests and answers none of them until it is released; from then on every
// invocation (the waiting ones first) gets its 202. Work requests are held
// open for good. The stamps of the invocations are kept in arrival order.
namespace benchload {

class SilentIpc {
 public:
  ~SilentIpc();

  // Listens on 127.0.0.1:port; false with the reason in error.
  bool Start(int port, std::string& error);
  void Release();
  void Stop();

  // Invocations that arrived (answered or not), and those answered.
  uint64_t Arrived() const { return arrived_.load(); }
  uint64_t Answered() const { return answered_.load(); }
  // (device << 32 | seq) of every stamped invocation, in arrival order.
  std::vector<uint64_t> Arrivals() const;

 private:
  struct Peer {
    int fd = -1;
    std::string in;
    bool waiting = false;  // an invocation of this connection is unanswered
    bool held = false;     // a work request: never answered
  };
  void Run();
  void OnReadable(Peer& p);
  void Answer(Peer& p);
  void Close(Peer& p);

  int listenFd_ = -1;
  int epfd_ = -1;
  int wakeFd_ = -1;
  std::thread thread_;
  std::atomic<bool> released_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> arrived_{0};
  std::atomic<uint64_t> answered_{0};
  mutable std::mutex mu_;
  std::vector<uint64_t> arrivals_;  // guarded by mu_
  uint64_t nextId_ = 0;             // loop thread only
};

}  // namespace benchload
