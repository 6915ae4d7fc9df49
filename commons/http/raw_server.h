#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "commons/sync/mutex.h"

// The scripted HTTP peer of the tests, on a free loopback port, plain or
// over TLS: it reads each request whole (head and Content-Length body) and
// answers as scripted, byte for byte, whatever HTTP allows or not. A reply
// may also stall (the request is never answered) or send an endless body.
// Stand-ins of remote services are built on it.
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
    // Nothing is sent: the connection stays open, unanswered, until the
    // server stops, and the next connection is served meanwhile.
    bool stall = false;
  };
  struct Request {
    std::string method;
    std::string target;  // path and query as on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name, compared without regard to case; empty
    // when there is none.
    std::string Header(std::string_view name) const;
  };
  // The answer to each request as it is read, on the server's thread;
  // nothing closes the connection.
  using Script = std::function<std::optional<Reply>(const Request&)>;
  // PEM files of the server's certificate chain and key.
  struct Tls {
    std::string certFile;
    std::string keyFile;
  };

  // The replies in order, whatever the requests; requests beyond them are
  // read, counted and met with a close. beforeReply runs on the server's
  // thread after each request is read.
  explicit RawServer(std::vector<Reply> replies, std::function<void()> beforeReply = nullptr);
  explicit RawServer(Script script, std::optional<Tls> tls = std::nullopt);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  // "http://127.0.0.1:<port>" followed by the path ("https://" over TLS).
  std::string Url(const std::string& path) const;
  int port() const { return port_; }
  int connections() const { return connections_; }
  int requests() const { return requests_; }
  // Connections this side has closed so far. A close counts once the
  // client's side has acknowledged it, so the client's socket knows.
  int closed() const { return closed_; }
  // Request targets in the order they were read.
  std::vector<std::string> Targets() const;
  std::vector<Request> Requests() const;

  // True once that target has been read, once n requests have been read,
  // or once n connections are closed; false when the timeout passes first.
  bool WaitForTarget(const std::string& target, std::chrono::milliseconds timeout) const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForClosed(int n, std::chrono::milliseconds timeout) const;

 private:
  class Conn;

  void Serve();
  // One request's head and Content-Length body, taken off the front of in;
  // false when the connection ended first.
  static bool ReadRequest(Conn& c, std::string& in, Request& request);
  void Repeat(Conn& c, const Reply& reply);
  void CloseClient(Conn& c, bool graceful);
  void Changed();

  Script script_;
  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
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
  std::vector<Request> seen_ GUARDED_BY(mu_);
  // Stalled connections, left open until the server stops.
  std::vector<std::unique_ptr<Conn>> stalled_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace commons::http
