/*
 * Builds service clients and their retry policy. New copies the session's handler lists and picks
 * a retryer. At LevelDebug and above it also brackets Send with dump handlers: LogRequest first
 * logs the signed request, and LogResponse last tees the response body into a shared buffer.
 * LogResponse then registers a handler that logs the response head, and then the captured body,
 * once Unmarshal or UnmarshalError has read it. DefaultRetryer's delays take their jitter from one
 * mutex-guarded generator shared by every client and thread.
 */
#include "kvo/client/client.h"

#include <random>

#include "commons/http/message.h"
#include "commons/sync/mutex.h"
#include "commons/text/format.h"

namespace kvo::client {
namespace {

using kvo::request::Request;
using namespace std::chrono_literals;

// The one generator of retry jitter, shared by every client and thread.
class LockedSource {
 public:
  LockedSource()
      : src_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count())) {}
  // Draws uniformly from 0 to n-1 inclusive, so n must be at least 1. The lock serializes callers
  // because the engine's state changes on every draw.
  int64_t Int63n(int64_t n) {
    commons::sync::MutexLock lock(lk_);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(src_);
  }

 private:
  commons::sync::Mutex lk_;
  std::mt19937_64 src_ GUARDED_BY(lk_);
};

LockedSource& RetryRand() {
  static auto* src = new LockedSource();
  return *src;
}

// "---[ TITLE ]" followed by hyphens up to `width` characters.
std::string Rule(std::string_view title, size_t width) {
  // Pads with hyphens to exactly width characters, and a title already that long comes back
  // unchanged. Example: the 15-character "---[ RESPONSE ]" with width 53 gets 38 hyphens.
  std::string out(title);
  if (out.size() < width) out.append(width - out.size(), '-');
  return out;
}

std::string OperationName(const Request& r) {
  return r.Operation ? r.Operation->Name : "";
}

void LogText(const Request& r, std::string text) {
  if (r.Config.Logger) r.Config.Logger->Log({std::move(text)});
}

void LogRequest(Request& r) {
  // The body goes into the dump only when the level matches LevelDebugHTTPBody. Otherwise only the
  // head is dumped.
  const bool withBody = r.Config.LogLevelValue().Matches(kvo::LevelDebugHTTPBody);
  auto dump = commons::http::DumpRequest(*r.HTTPRequest, withBody, kRedactedHeaders);
  if (dump.err) {
    LogText(r, commons::text::Format("DEBUG ERROR: Request %s/%s:\n%s\n%s\n%s",
                                     r.ClientInfo.ServiceName, OperationName(r),
                                     Rule("---[ REQUEST DUMP ERROR ]", 54), dump.err,
                                     std::string(54, '-')));
    return;
  }
  // The dump read the body; the transport must see it whole.
  if (withBody) r.ResetBody();
  LogText(r, commons::text::Format("DEBUG: Request %s/%s Details:\n%s\n%s\n%s",
                                   r.ClientInfo.ServiceName, OperationName(r),
                                   Rule("---[ REQUEST POST-SIGN ]", 53), dump.value,
                                   std::string(53, '-')));
}

void LogResponseBody(Request& r, const std::shared_ptr<std::string>& collected) {
  auto fail = [&](const commons::errors::Error& err) {
    LogText(r, commons::text::Format("DEBUG ERROR: Response %s/%s:\n%s\n%s\n%s",
                                     r.ClientInfo.ServiceName, OperationName(r),
                                     Rule("---[ RESPONSE DUMP ERROR ]", 55), err,
                                     std::string(53, '-')));
  };
  if (!r.HTTPResponse) {
    fail(commons::errors::New("no response"));
    return;
  }
  auto head = commons::http::DumpResponseHead(*r.HTTPResponse, kRedactedHeaders);
  if (head.err) {
    fail(head.err);
    return;
  }
  std::string body;
  // Swapping moves the captured bytes out and empties the shared buffer, so a second run of this
  // handler has no body to log.
  body.swap(*collected);
  LogText(r, commons::text::Format("DEBUG: Response %s/%s Details:\n%s\n%s\n%s",
                                   r.ClientInfo.ServiceName, OperationName(r),
                                   Rule("---[ RESPONSE ]", 53), head.value, std::string(53, '-')));
  // The head is logged at any debug level. The body follows as a separate log line only at
  // LevelDebugHTTPBody.
  if (r.Config.LogLevelValue().Matches(kvo::LevelDebugHTTPBody)) LogText(r, std::move(body));
}

void LogResponse(Request& r) {
  auto collected = std::make_shared<std::string>();
  // Without a response or a body nothing is teed, and the buffer stays empty. Otherwise, readers
  // of the body now go through the tee, which also fills collected.
  if (r.HTTPResponse && r.HTTPResponse->body) {
    r.HTTPResponse->body =
        std::make_shared<commons::http::TeeReadCloser>(r.HTTPResponse->body, collected);
  }
  // Set by name: a retried request keeps one such handler, bound to the
  // newest attempt's buffer.
  const kvo::request::NamedHandler h{
      "kvodk.client.LogResponse.ResponseBody",
      [collected](Request& req) { LogResponseBody(req, collected); }};
  // Both lists get the handler because decoding may go down either path. Each copy is placed
  // behind the handlers already in its list.
  r.Handlers.Unmarshal.SetBackNamed(h);
  r.Handlers.UnmarshalError.SetBackNamed(h);
}

}  // namespace

int64_t RetryRandInt63n(int64_t n) {
  return RetryRand().Int63n(n);
}

// The delay is 2^min(RetryCount, cap) × (base + jitter) milliseconds, with jitter in 0..base-1.
// Throttled requests use base 500 and cap 8; others use base 30 and cap 13. Example: with
// RetryCount 2 and no throttling, the delay is 4 × (30..59) = 120..236 ms. With RetryCount 20 on a
// 503, it is 256 × (500..999) = 128000..255744 ms. A negative count counts as 0.
std::chrono::nanoseconds DefaultRetryer::RetryRules(Request& r) const {
  const bool throttle = ShouldThrottle(r);
  const int64_t base = throttle ? 500 : 30;
  const int count = std::min(r.RetryCount, throttle ? 8 : 13);
  const int64_t jitter = RetryRandInt63n(base);
  return std::chrono::milliseconds((int64_t{1} << std::max(count, 0)) * (jitter + base));
}

bool DefaultRetryer::ShouldRetry(Request& r) const {
  // Precedence runs as follows: the request's own verdict first, then any 5xx status, then a
  // retryable or throttling error. A bare 429 is not retried, because ShouldThrottle checks only
  // 502, 503 and 504 by status.
  if (r.Retryable) return *r.Retryable;
  if (r.HTTPResponse && r.HTTPResponse->statusCode >= 500) return true;
  return r.IsErrorRetryable() || ShouldThrottle(r);
}

bool DefaultRetryer::ShouldThrottle(Request& r) const {
  if (r.HTTPResponse) {
    const int code = r.HTTPResponse->statusCode;
    if (code == 502 || code == 503 || code == 504) return true;
  }
  return r.IsErrorThrottle();
}

std::shared_ptr<Request> Client::NewRequest(std::shared_ptr<kvo::request::Operation> operation,
                                            std::shared_ptr<record::Record> params,
                                            std::shared_ptr<record::Record> data) const {
  return kvo::request::New(Config, ClientInfo, Handlers, Retryer, std::move(operation),
                           std::move(params), std::move(data));
}

std::shared_ptr<Client> New(kvo::Config cfg, client::ClientInfo info,
                            kvo::request::Handlers handlers, std::vector<Option> options) {
  auto c = std::make_shared<Client>();
  c->ClientInfo = std::move(info);
  c->Handlers = handlers.Copy();
  // Only a config retryer that is a request::Retryer is kept, and in that case cfg.MaxRetries is
  // ignored.
  if (auto r = std::dynamic_pointer_cast<kvo::request::Retryer>(cfg.Retryer)) {
    c->Retryer = std::move(r);
  } else {
    if (cfg.Retryer && cfg.Logger) {
      cfg.Logger->Log({commons::text::Format(
          "WARNING: %T does not implement request.Retryer; using DefaultRetryer instead",
          commons::text::TypeName{cfg.Retryer->TypeName()})});
    }
    // Unset or -1 means 3. Any other value, 0 included, is used as given.
    const int max = cfg.MaxRetries && *cfg.MaxRetries != -1 ? *cfg.MaxRetries : 3;
    c->Retryer = std::make_shared<DefaultRetryer>(max);
  }
  // The level is read here, before cfg is moved below. LogRequest goes to the front of Send and
  // LogResponse to the back, so together they bracket the send handlers the session supplied.
  if (cfg.LogLevelValue().AtLeast(kvo::LevelDebug)) {
    c->Handlers.Send.PushFrontNamed({"kvosdk.client.LogRequest", LogRequest});
    c->Handlers.Send.PushBackNamed({"kvosdk.client.LogResponse", LogResponse});
  }
  c->Config = std::move(cfg);
  // Options run last and see the final handlers and retryer. Null options are skipped.
  for (const auto& o : options) {
    if (o) o(*c);
  }
  return c;
}

}  // namespace kvo::client
