#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvo/request/handlers.h"

// A scripted HTTP/1.1 server on a free loopback port, standing in for the
// metadata, credentials and token services in tests. Answers one request per
// connection, in arrival order, from a queue of replies per path; a request
// it never answers does not hold up the next.
namespace kvo::qovmetadata::testing {

class StandIn {
 public:
  struct Reply {
    Reply(int status, std::string body,
          std::vector<std::pair<std::string, std::string>> headers = {})
        : status(status), body(std::move(body)), headers(std::move(headers)) {}
    // Never answers: the connection stays open until the stand-in stops.
    static Reply Hang() {
      Reply r(0, "");
      r.hang = true;
      return r;
    }
    int status;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hang = false;
  };
  struct Seen {
    std::string method;
    std::string target;  // path and query as on the request line
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string Header(std::string_view name) const;
  };

  StandIn();
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Queues a reply for requests to that path (query ignored); a path without
  // queued replies answers 404 "not found". The last reply queued for a
  // path stays once the others are used up.
  void On(const std::string& path, Reply reply);
  std::vector<Seen> Requests() const;
  // True once at least n requests have arrived, false when the timeout
  // passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  // False when the connection is to stay open, unanswered.
  bool Handle(int fd);

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable seenChanged_;
  std::map<std::string, std::deque<Reply>> replies_;  // guarded by mu_
  std::vector<Seen> seen_;                            // guarded by mu_
  std::vector<int> unanswered_;                       // the serving thread's alone
  std::thread thread_;
};

// The core handlers a session gives its clients, enough to send requests.
kvo::request::Handlers CoreHandlers();

}  // namespace kvo::qovmetadata::testing
