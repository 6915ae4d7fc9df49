#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/http/message.h"
#include "commons/http/stream.h"
#include "kvo/client/metadata/metadata.h"
#include "kvo/config.h"
#include "kvo/context.h"
#include "kvo/request/handlers.h"
#include "kvo/request/retry.h"
#include "kvo/request/validation.h"
#include "libs/record/record.h"

namespace kvo::request {

class Request;

// How an operation's result comes in pages.
struct Paginator {
  std::vector<std::string> InputTokens;
  std::vector<std::string> OutputTokens;
  std::string LimitToken;
  std::string TruncationToken;  // empty when the operation has none
};

struct Operation {
  std::string Name;
  std::string HTTPMethod;  // empty means "POST"
  std::string HTTPPath;
  std::shared_ptr<kvo::request::Paginator> Paginator;  // absent for unpaged operations
  std::function<commons::errors::Error(Request&)> BeforePresignFn;
};

// A retry policy. Also a kvo::RequestRetryer, so a configuration can name it.
class Retryer : public kvo::RequestRetryer {
 public:
  virtual int MaxRetries() const = 0;
  virtual std::chrono::nanoseconds RetryRules(Request& r) const = 0;
  virtual bool ShouldRetry(Request& r) const = 0;
};

using Option = std::function<void(Request&)>;

using Clock = std::chrono::system_clock;

// One call of a service operation. Made by a service client, filled by the
// operation, sent once; used by one thread at a time.
class Request {
 public:
  kvo::Config Config;
  kvo::client::ClientInfo ClientInfo;
  kvo::request::Handlers Handlers;
  std::shared_ptr<kvo::request::Retryer> Retryer;

  Clock::time_point Time;
  std::chrono::nanoseconds ExpireTime{0};
  std::shared_ptr<kvo::request::Operation> Operation;
  std::shared_ptr<commons::http::HTTPRequest> HTTPRequest;
  std::shared_ptr<commons::http::HTTPResponse> HTTPResponse;
  std::shared_ptr<commons::http::ReadSeeker> Body;
  int64_t BodyStart = 0;
  std::shared_ptr<record::Record> Params;
  commons::errors::Error Error;
  std::shared_ptr<record::Record> Data;
  std::string RequestID;
  int RetryCount = 0;
  std::optional<bool> Retryable;  // absent: not decided yet
  std::chrono::nanoseconds RetryDelay{0};
  bool NotHoist = false;
  commons::http::HeaderMap SignedHeaderVals;
  Clock::time_point LastSignedAt{};  // zero until signed
  bool DisableFollowRedirects = false;

  // Validate and Build lists, once per request (again only after a failure).
  commons::errors::Error Build();
  // Build, then the Sign list, on every call.
  commons::errors::Error Sign();
  // The send loop with its retries; absent on success. The error stays in
  // Error as well; the Complete list has run. A context that ends before
  // the reply, an error reply too, is read and decoded fails the request as
  // "RequestCanceled".
  commons::errors::Error Send();
  // Send, the whole of it (retries and their waits too) bounded by `limit`
  // from now, through a context of its own that ends when Send returns.
  commons::errors::Error SendWithin(std::chrono::nanoseconds limit);

  // Gives the HTTP request a fresh reader of Body from BodyStart; the
  // previous attempt's reader reads nothing from then on.
  void ResetBody();
  void SetBufferBody(std::string body);
  void SetReaderBody(std::shared_ptr<commons::http::ReadSeeker> body);

  // Ties the HTTP exchange and the waits to ctx; ctx must not be null.
  void SetContext(std::shared_ptr<kvo::Context> ctx);
  // The context set, else the one that never ends.
  const std::shared_ptr<kvo::Context>& Context() const;
  void ApplyOptions(std::span<const Option> opts);
  void ApplyOptions(std::initializer_list<Option> opts) {
    ApplyOptions(std::span<const Option>(opts.begin(), opts.size()));
  }

  bool ParamsFilled() const { return Params != nullptr; }
  bool DataFilled() const { return Data != nullptr; }
  // An error is set, marked retryable, and retries remain.
  bool WillRetry() const;
  bool IsErrorRetryable() const { return request::IsErrorRetryable(Error); }
  bool IsErrorThrottle() const { return request::IsErrorThrottle(Error); }
  bool IsErrorExpired() const { return request::IsErrorExpiredCreds(Error); }

  // The retryer's operations; without a retryer: no retries.
  int MaxRetries() const;
  std::chrono::nanoseconds RetryRules();
  bool ShouldRetry();

 private:
  friend std::shared_ptr<Request> New(kvo::Config, kvo::client::ClientInfo, request::Handlers,
                                      std::shared_ptr<request::Retryer>,
                                      std::shared_ptr<request::Operation>,
                                      std::shared_ptr<record::Record>,
                                      std::shared_ptr<record::Record>);
  class OffsetReader;

  // Whether the context has ended; then the request fails as canceled.
  bool endedWithContext();

  std::shared_ptr<kvo::Context> context_;
  bool built_ = false;
  std::shared_ptr<OffsetReader> safeBody_;
};

// A new request for the operation. A bad endpoint is reported through the
// request's Error ("InvalidEndpointURL"), never by failing here.
std::shared_ptr<Request> New(kvo::Config cfg, kvo::client::ClientInfo info,
                             request::Handlers handlers, std::shared_ptr<request::Retryer> retryer,
                             std::shared_ptr<request::Operation> operation,
                             std::shared_ptr<record::Record> params,
                             std::shared_ptr<record::Record> data);

// A handler appending "name/version" (and " (extra; extra)") to User-Agent.
HandlerFn MakeAddToUserAgentHandler(std::string name, std::string version,
                                    std::vector<std::string> extra = {});
void AddToUserAgent(Request& r, std::string_view s);

// The latest reply's body, read whole and closed on every path; empty when
// there is none.
commons::errors::Result<std::string> ReadResponseBody(Request& r);

}  // namespace kvo::request
