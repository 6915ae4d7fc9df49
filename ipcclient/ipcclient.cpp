#include "ipcclient/ipcclient.h"

#include <atomic>
#include <cstdlib>

#include "commons/text/env.h"
#include "commons/text/format.h"
#include "commons/text/json.h"
#include "commons/text/strings.h"
#include "ipcsdk/config/config.h"
#include "logging/logger.h"

namespace ipcclient {
namespace {

using commons::http::Header;
using commons::http::Request;
using commons::http::Response;
using commons::text::Errorf;

logging::PackageLogger log{+[] { return ipcsdk::config::LoggerName(); }};

DoRequestFunc& defaultDoRequest() {
  static DoRequestFunc* f = new DoRequestFunc([](const Request& r) {
    static const commons::http::Client* bounded =
        new commons::http::Client({.maxBody = kMaxAnswerBody});
    return bounded->Do(r);
  });
  return *f;
}

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::vector<uint8_t> AsBytes(const std::string& s) {
  return {s.begin(), s.end()};
}

// A response's body is not read by the posting operations, so a body cut
// short does not fail them; only a request that got no answer does.
bool NoAnswer(const Error& err) {
  return err && !commons::http::IsReadError(err);
}

class client final : public Client {
 public:
  client(std::string url, std::string token) : url_(std::move(url)), token_(std::move(token)) {}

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
  std::string FunctionPath(const std::string& fn) const {
    return url_ + "/2016-11-01/functions/" + fn;
  }
  std::string WorkPath(const std::string& fn) const { return FunctionPath(fn) + "/work"; }

  // The operation's headers first, then the authorization.
  Result<Response> Send(std::string method, std::string url, std::vector<Header> headers,
                        std::string_view body = {}) const {
    headers.push_back({"Authorization", token_});
    return defaultDoRequest()(Request{.method = std::move(method),
                                      .url = std::move(url),
                                      .headers = std::move(headers),
                                      .body = body});
  }

  const std::string url_;
  const std::string token_;
};

Result<std::string> client::PostWorkItem(const std::string& fn, const std::string& clientContext,
                                         const std::string& invocationType,
                                         std::span<const uint8_t> payload) {
  log().Debug("[%s]: Posting work item with payload %v", fn, AsText(payload));
  auto r =
      Send("POST", FunctionPath(fn),
           {{"X-Uvq-Client-Context", clientContext}, {"X-Uvq-Invocation-Type", invocationType}},
           AsText(payload));
  if (NoAnswer(r.err)) {
    log().Error("[%s]: Failed to post work item: %s", fn, r.err.Text());
    return {{}, r.err};
  }
  const bool event = invocationType == "Event";
  const bool requestResponse = invocationType == "RequestResponse";
  if ((event && r.value.statusCode != 202) || (requestResponse && r.value.statusCode != 200)) {
    return {{}, Errorf("[%s]: response status code: %s", fn, r.value.status)};
  }
  return {r.value.headers.Get("X-Uvq-InvocationId"), {}};
}

Result<WorkResult> client::GetWorkResult(const std::string& fn, const std::string& id) {
  log().Debug("[%s]: [%s] GET work result", fn, id);
  auto r = Send("GET", FunctionPath(fn), {{"X-Uvq-InvocationId", id}});
  if (NoAnswer(r.err)) {
    log().Error("[%s]: [%s] Failed to get work result: %s", fn, id, r.err.Text());
    return {{}, r.err};
  }
  if (r.value.statusCode != 200)
    return {{}, Errorf("[%s]: response status code: %s", fn, r.value.status)};
  WorkResult out;
  out.functionError = r.value.headers.Get("X-Uvq-Function-Error");
  if (r.err) {
    log().Error("[%s]: [%s] Failed to read response body: %s", fn, id, r.err.Text());
    return {std::move(out), r.err};
  }
  out.payload = AsBytes(r.value.body);
  return {std::move(out), {}};
}

Result<WorkItem> client::GetWorkItem(const std::string& fn) {
  auto r = Send("GET", WorkPath(fn), {});
  if (NoAnswer(r.err)) {
    log().Error("[%s]: Failed to get work item: %s", fn, r.err.Text());
    return {{}, r.err};
  }
  if (r.value.statusCode != 200)
    return {{}, Errorf("[%s]: response status code: %s", fn, r.value.status)};
  // A body cut short is a failure: a part of a message must never be
  // handled as if it were the whole.
  if (r.err) return {{}, r.err};
  WorkItem item;
  item.invocationId = r.value.headers.Get("X-Uvq-InvocationId");
  item.clientContext = r.value.headers.Get("X-Uvq-Client-Context");
  item.payload = AsBytes(r.value.body);
  log().Debug("[%s]: [%s] GET work", fn, item.invocationId);
  return {std::move(item), {}};
}

Error client::PostWorkResult(const std::string& fn, const std::string& id,
                             std::span<const uint8_t> result) {
  log().Debug("[%s]: [%s] POST work result: %v", fn, id, AsText(result));
  auto r = Send("POST", WorkPath(fn), {{"X-Uvq-InvocationId", id}}, AsText(result));
  if (NoAnswer(r.err)) {
    log().Error("[%s]: [%s] Failed to post work result: %s", fn, id, r.err.Text());
    return r.err;
  }
  if (r.value.statusCode != 200)
    return Errorf("[%s]: response status code: %s", fn, r.value.status);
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
  auto r = Send("POST", WorkPath(fn),
                {{"X-Uvq-InvocationId", id}, {"X-Uvq-Function-Error", "Handled"}}, body);
  if (commons::http::IsBuildError(r.err)) {
    log().Error("[%s]: [%s] Failed to post handle err: %s", fn, id, r.err.Text());
    return r.err;
  }
  if (NoAnswer(r.err)) {
    log().Error("[%s]: [%s] Failed to post work result: %s", fn, id, r.err.Text());
    return r.err;
  }
  if (r.value.statusCode != 200)
    return Errorf("[%s]: [%s] response status code: %v", fn, id, r.value.statusCode);
  log().Debug("[%s]: [%s] POST work result error: %v", fn, id, handlerErr.Text());
  return {};
}

}  // namespace

void Init() {
  ipcsdk::config::Init();
  commons::http::Init();
  log.Take();
}

std::shared_ptr<Client> NewClient(std::string baseUrl, std::string token) {
  return std::make_shared<client>(std::move(baseUrl), std::move(token));
}

std::string TokenFromEnvironment() {
  return commons::text::Getenv("KVO_CONTAINER_AUTHORIZATION_TOKEN");
}

DoRequestFunc SetDefaultDoRequest(DoRequestFunc doRequest) {
  DoRequestFunc previous = std::move(defaultDoRequest());
  defaultDoRequest() = std::move(doRequest);
  return previous;
}

}  // namespace ipcclient
