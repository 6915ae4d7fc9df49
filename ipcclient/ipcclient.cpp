/*
 * Implements the IPC client over HTTP. Each operation builds a path under the function's address
 * and sends it through Send with its own headers and the token. The answer is wrapped in Answer so
 * its body is closed on every way out, then the status is checked. Only the two GET operations
 * read the whole body. Failed sends are logged as errors before they are returned, while
 * unexpected statuses are returned without a log line. The transport is shared process-wide unless
 * a client is given its own.
 */
#include "ipcclient/ipcclient.h"

#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "commons/text/env.h"
#include "commons/text/format.h"
#include "commons/text/json.h"
#include "commons/text/strings.h"
#include "ipcsdk/config/config.h"
#include "logging/logger.h"

namespace ipcclient {
namespace {

using commons::http::HTTPRequest;
using commons::http::HTTPResponse;
using commons::text::Errorf;

// The logger name comes from the settings through a callback. Init calls Take() on it only after
// the settings are initialised.
logging::PackageLogger log{+[] { return ipcsdk::config::LoggerName(); }};

// Views the bytes as text without copying, for logging and as a request body. The view is valid
// only while the caller's span is.
std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<uint8_t> AsBytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// A request that could not be made at all, as opposed to one that got no
// answer.
bool Unbuildable(const Error& err) {
  // A bad address from Send arrives as InvalidRequestError. The same error wrapped inside a
  // URLError counts as well.
  if (err.As<commons::http::InvalidRequestError>()) return true;
  const auto* u = err.As<commons::http::URLError>();
  return u && u->Inner().As<commons::http::InvalidRequestError>();
}

// The whole body of an answer: a body cut short fails, so that a part of a
// message is never handled as if it were the whole.
Result<std::vector<uint8_t>> ReadBody(HTTPResponse& r) {
  // Fails with the reader's error, for example "unexpected EOF" for a body cut short or the
  // transport's too-large error past kMaxAnswerBody. In that case no bytes are given at all.
  auto all = commons::http::ReadAll(*r.body);
  if (all.err) return {{}, all.err};
  return {AsBytes(all.value), {}};
}

// An answer whose body is closed however the operation leaves; the posting
// operations do not read it, so a body cut short does not fail them.
struct Answer {
  explicit Answer(Result<std::shared_ptr<HTTPResponse>> got)
      : resp(std::move(got.value)), err(std::move(got.err)) {}
  // Closes the body even when it was never read, as in the posting operations. A failed send has
  // no response and so nothing to close.
  ~Answer() {
    if (resp && resp->body) resp->body->Close();
  }
  // Copies are deleted so that a given body is closed by exactly one destructor.
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  // Lets callers write r->statusCode. It may be used only after checking that err is unset,
  // because resp is null otherwise.
  HTTPResponse* operator->() const { return resp.get(); }

  const std::shared_ptr<HTTPResponse> resp;  // none when err is set
  const Error err;
};

class client final : public Client {
 public:
  // url_ is declared before base_, so it is already set when base_ parses it here. A URL that
  // fails to parse is kept as base_.err and surfaces through Address on every request.
  client(std::string url, std::string token, std::shared_ptr<commons::http::Transport> transport)
      : url_(std::move(url)),
        base_(commons::http::ParseURL(url_)),
        token_(std::move(token)),
        http_(std::move(transport)) {
    // The answer's status and headers count even when its body is cut short.
    http_.wholeBodiesOnly = false;
  }

  Result<WorkItem> GetWorkItem(const std::string& fn) override;
  Result<WorkResult> GetWorkResult(const std::string& fn, const std::string& id) override;
  Error PostHandlerErr(const std::string& fn, const std::string& id,
                       const Error& handlerErr) override;
  Result<std::string> PostWorkItem(const std::string& fn, const std::string& clientContext,
                                   const std::string& invocationType,
                                   std::span<const uint8_t> payload) override;
  Error PostWorkResult(const std::string& fn, const std::string& id,
                       std::span<const uint8_t> result) override;

 private:
  // An empty fn gives "/2016-11-01/functions/", and WorkPath then gives ".../functions//work".
  std::string FunctionPath(const std::string& fn) const { return "/2016-11-01/functions/" + fn; }
  std::string WorkPath(const std::string& fn) const { return FunctionPath(fn) + "/work"; }

  // The base address followed by path, unchanged; the base is parsed once.
  Result<commons::http::URL> Address(const std::string& path) const {
    commons::http::URL u = base_.value;
    if (!base_.err && u.AppendPlainPath(path)) return {std::move(u), {}};
    return commons::http::ParseURL(url_ + path);
  }

  // The operation's headers first, then the authorization; a GET has no body.
  Result<std::shared_ptr<HTTPResponse>> Send(
      std::string method, const std::string& path,
      std::initializer_list<std::pair<std::string_view, std::string_view>> headers,
      std::string_view body = {}) {
    auto url = Address(path);
    // Wrapped as InvalidRequestError so that Unbuildable can tell it apart from a failure to reach
    // the server.
    if (url.err) {
      return {nullptr, Error(std::make_shared<commons::http::InvalidRequestError>(url.err.Text()))};
    }
    HTTPRequest req;
    req.method = std::move(method);
    req.url = std::move(url.value);
    // The operation's headers go in first, in the order given. Authorization follows and is set
    // even when the token is empty.
    for (const auto& [name, value] : headers) req.header.SetAsGiven(name, std::string(value));
    req.header.SetAsGiven("Authorization", token_);
    if (req.method != "GET") {
      // Every body here is the caller's, alive until the answer is in.
      req.body = commons::http::BytesReader::Borrowing(body);
      // Set for every POST, so an empty body still sends Content-Length 0.
      req.contentLength = static_cast<int64_t>(body.size());
    }
    return http_.RoundTrip(req);
  }

  const std::string url_;
  // The parsed form of url_, or its parse error. It is computed once and copied by each Address
  // call.
  const Result<commons::http::URL> base_;
  const std::string token_;
  commons::http::HTTPClient http_;
};

Result<std::string> client::PostWorkItem(const std::string& fn, const std::string& clientContext,
                                         const std::string& invocationType,
                                         std::span<const uint8_t> payload) {
  log().Debug("[%s]: Posting work item with payload %v", fn, AsText(payload));
  Answer r(
      Send("POST", FunctionPath(fn),
           {{"X-Uvq-Client-Context", clientContext}, {"X-Uvq-Invocation-Type", invocationType}},
           AsText(payload)));
  if (r.err) {
    log().Error("[%s]: Failed to post work item: %s", fn, r.err.Text());
    return {{}, r.err};
  }
  // Only the exact texts "Event" and "RequestResponse" require a status, 202 and 200 respectively.
  // Any other type, such as "event" or an empty one, accepts any status and still returns the id
  // header.
  const bool event = invocationType == "Event";
  const bool requestResponse = invocationType == "RequestResponse";
  if ((event && r->statusCode != 202) || (requestResponse && r->statusCode != 200)) {
    return {{}, Errorf("[%s]: response status code: %s", fn, r->status)};
  }
  // The body is never read, so an answer cut short does not fail the call. The id is empty when
  // the header is absent.
  return {r->header.Get("X-Uvq-InvocationId"), {}};
}

Result<WorkResult> client::GetWorkResult(const std::string& fn, const std::string& id) {
  log().Debug("[%s]: [%s] GET work result", fn, id);
  Answer r(Send("GET", FunctionPath(fn), {{"X-Uvq-InvocationId", id}}));
  if (r.err) {
    log().Error("[%s]: [%s] Failed to get work result: %s", fn, id, r.err.Text());
    return {{}, r.err};
  }
  // The status is checked before the body, so an error status is reported even when the body would
  // have been cut short.
  if (r->statusCode != 200) return {{}, Errorf("[%s]: response status code: %s", fn, r->status)};
  WorkResult out;
  // Taken before the body is read, so it is still returned when the read fails.
  out.functionError = r->header.Get("X-Uvq-Function-Error");
  auto body = ReadBody(*r.resp);
  if (body.err) {
    log().Error("[%s]: [%s] Failed to read response body: %s", fn, id, body.err.Text());
    return {std::move(out), body.err};
  }
  out.payload = std::move(body.value);
  return {std::move(out), {}};
}

Result<WorkItem> client::GetWorkItem(const std::string& fn) {
  Answer r(Send("GET", WorkPath(fn), {}));
  if (r.err) {
    log().Error("[%s]: Failed to get work item: %s", fn, r.err.Text());
    return {{}, r.err};
  }
  if (r->statusCode != 200) return {{}, Errorf("[%s]: response status code: %s", fn, r->status)};
  auto body = ReadBody(*r.resp);
  // On a read error the item comes back empty and nothing is logged, so a partial payload is never
  // handed on.
  if (body.err) return {{}, body.err};
  WorkItem item;
  // Both fields are empty when the answer lacks the header.
  item.invocationId = r->header.Get("X-Uvq-InvocationId");
  item.clientContext = r->header.Get("X-Uvq-Client-Context");
  item.payload = std::move(body.value);
  log().Debug("[%s]: [%s] GET work", fn, item.invocationId);
  return {std::move(item), {}};
}

Error client::PostWorkResult(const std::string& fn, const std::string& id,
                             std::span<const uint8_t> result) {
  log().Debug("[%s]: [%s] POST work result: %v", fn, id, AsText(result));
  Answer r(Send("POST", WorkPath(fn), {{"X-Uvq-InvocationId", id}}, AsText(result)));
  if (r.err) {
    log().Error("[%s]: [%s] Failed to post work result: %s", fn, id, r.err.Text());
    return r.err;
  }
  // A non-200 status is returned with its status text and is not logged.
  if (r->statusCode != 200) return Errorf("[%s]: response status code: %s", fn, r->status);
  return {};
}

Error client::PostHandlerErr(const std::string& fn, const std::string& id,
                             const Error& handlerErr) {
  std::string body = "{\"errorMessage\":";
  commons::text::AppendJSONString(body, handlerErr.Text(), commons::text::JSONEscape::kHTMLSafe);
  body += '}';
  const std::span<const uint8_t> bodyBytes(reinterpret_cast<const uint8_t*>(body.data()),
                                           body.size());
  log().Debug("[%s]: [%s] POST handle err: %v", fn, id, commons::text::Bytes{bodyBytes});
  // body is a local that lives until Send returns, as the borrowed request body requires.
  Answer r(Send("POST", WorkPath(fn),
                {{"X-Uvq-InvocationId", id}, {"X-Uvq-Function-Error", "Handled"}}, body));
  // An unbuildable request and a failed send return the same kind of error but log different
  // lines.
  if (Unbuildable(r.err)) {
    log().Error("[%s]: [%s] Failed to post handle err: %s", fn, id, r.err.Text());
    return r.err;
  }
  if (r.err) {
    log().Error("[%s]: [%s] Failed to post work result: %s", fn, id, r.err.Text());
    return r.err;
  }
  // Unlike the other operations, the error holds the invocation id and the bare status number
  // without its reason text.
  if (r->statusCode != 200)
    return Errorf("[%s]: [%s] response status code: %v", fn, id, r->statusCode);
  log().Debug("[%s]: [%s] POST work result error: %v", fn, id, handlerErr.Text());
  return {};
}

}  // namespace

// Settings come first, then HTTP, then the logger, whose name is read from the settings.
void Init() {
  ipcsdk::config::Init();
  commons::http::Init();
  log.Take();
}

const std::shared_ptr<commons::http::Transport>& DefaultTransport() {
  // Created once and never freed, so it stays valid for clients still in use during static
  // destruction. Gzip is not requested, and answer bodies are limited to kMaxAnswerBody.
  static const auto* transport = new std::shared_ptr<commons::http::Transport>(
      commons::http::NewTransport({.maxBodyBytes = kMaxAnswerBody, .askForGzip = false}));
  return *transport;
}

std::shared_ptr<Client> NewClient(std::string baseUrl, std::string token,
                                  std::shared_ptr<commons::http::Transport> transport) {
  // A null transport falls back to the shared default.
  return std::make_shared<client>(std::move(baseUrl), std::move(token),
                                  transport ? std::move(transport) : DefaultTransport());
}

std::string TokenFromEnvironment() {
  return commons::text::Getenv("KVO_CONTAINER_AUTHORIZATION_TOKEN");
}

}  // namespace ipcclient
