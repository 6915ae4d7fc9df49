#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/http/raw_server.h"
#include "commons/http/transport.h"
#include "commons/sync/mutex.h"
#include "kvo/client/client.h"
#include "kvo/request/handlers.h"

// The metadata, credentials and token services in tests: replies queued by
// path, served by the scripted HTTP peer on a free loopback port, one
// request per connection in arrival order; a request it never answers does
// not hold up the next.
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
  using Seen = commons::http::RawServer::Request;

  StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // Queues a reply for requests to that path (query ignored); a path without
  // queued replies answers 404 "not found". The last reply queued for a
  // path stays once the others are used up.
  void On(const std::string& path, Reply reply);
  std::vector<Seen> Requests() const { return server_.Requests(); }
  // True once at least n requests have arrived, false when the timeout
  // passes first.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    return server_.WaitForRequests(n, timeout);
  }

 private:
  commons::http::RawServer::Reply Answer(const Seen& request);

  mutable commons::sync::Mutex mu_;
  std::map<std::string, std::deque<Reply>> replies_ GUARDED_BY(mu_);
  // Last, so that it stops before the replies it reads go.
  commons::http::RawServer server_;
};

// The core handlers a session gives its clients, enough to send requests.
kvo::request::Handlers CoreHandlers();

// A session whose clients send to `endpoint`, signing with fixed test
// credentials in "region-1" and never sleeping between attempts.
class SessionAt final : public kvo::client::ConfigProvider {
 public:
  explicit SessionAt(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  kvo::client::Config ClientConfig(const std::string& service,
                                   std::span<const kvo::Config* const> cfgs) override;

 private:
  std::string endpoint_;
};

// The token service's answer to AssumeRole with the given credentials.
std::string AssumeRoleReply(const std::string& id, const std::string& secret,
                            const std::string& token, const std::string& expiration);

// doc followed by blanks up to size bytes in all (size >= doc's size): a
// reply of a chosen size that still decodes as doc.
std::string Padded(const std::string& doc, size_t size);

// The refusal of an answer past its limit inside err, found through the
// layer's causes and the HTTP client's error; null when there is none.
const commons::http::BodyTooLargeError* BodyTooLarge(const commons::errors::Error& err);

// Every reply the lists decode, an error reply too, is decoded only once
// the request's context has ended: a reply slow to decode. Counts the
// decodings begun, so that a test knows a reply did arrive.
std::shared_ptr<std::atomic<int>> DecodeUntilTheContextEnds(kvo::request::Handlers& h);

}  // namespace kvo::qovmetadata::testing
