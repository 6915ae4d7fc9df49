#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "commons/sync/mutex.h"

// A peer for tests of the HTTP layer and the clients above it: it answers
// each request with the next canned reply, byte for byte, whatever HTTP
// allows or not, on a free loopback port.
namespace commons::http {

class RawServer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;  // the connection closes after this reply
    // Sent over and over after `bytes`, as an endless body would be, until
    // the client goes away or `repeatUpTo` bytes of it went out; the
    // connection then closes.
    std::string repeat{};
    size_t repeatUpTo = 0;
  };

  // Requests beyond the canned replies are read, counted and met with a
  // close. beforeReply runs on the server's thread after each request is read.
  explicit RawServer(std::vector<Reply> replies, std::function<void()> beforeReply = nullptr);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string Url(const std::string& path) const;
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Connections this side has closed so far. A close counts once the
  // client's side has acknowledged it, so the client's socket knows.
  int closed() const { return closed_; }
  // Request targets in the order they were read.
  std::vector<std::string> Targets() const;

  // True once that target has been read, or once n connections are
  // closed; false when the timeout passes first.
  bool WaitForTarget(const std::string& target, std::chrono::milliseconds timeout) const;
  bool WaitForClosed(int n, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  // One request's head and Content-Length body, taken off the front of in;
  // its target, or false when the connection ended first.
  static bool ReadRequest(int c, std::string& in, std::string& target);
  void Repeat(int c, const Reply& reply);
  void CloseClient(int c, bool graceful);
  void Changed();

  std::vector<Reply> replies_;
  std::function<void()> beforeReply_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  // Shared by the server's thread and the test's.
  mutable sync::Mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ GUARDED_BY(mu_) = false;
  int client_ GUARDED_BY(mu_) = -1;
  std::vector<std::string> targets_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace commons::http
