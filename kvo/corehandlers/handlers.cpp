/*
 * Core handler bodies. Each reads and writes only the Request it gets, and each is wrapped once in
 * a NamedHandler kept for the life of the process. Along a request's lists they check region,
 * endpoint and parameters, add the user agent, set Content-Length, re-sign old signatures, run the
 * exchange and fail bad statuses. After a failed attempt they decide the retry, wait and count.
 */
#include "kvo/corehandlers/handlers.h"

#include <charconv>
#include <cstdio>

#include "commons/http/transport.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"
#include "kvo/types.h"

namespace kvo::corehandlers {
namespace {

using kvo::request::NamedHandler;
using kvo::request::Request;
using namespace std::chrono_literals;

// A signature exactly this old is renewed, because the check needs signedAt + 10min to lie
// strictly in the future.
constexpr auto kResignAge = 10min;

// A response with an empty body for cases with no real one, so later handlers find a status and a
// body.
std::shared_ptr<commons::http::HTTPResponse> MadeUpResponse(int code, std::string status) {
  auto resp = std::make_shared<commons::http::HTTPResponse>();
  resp->statusCode = code;
  resp->status = std::move(status);
  resp->body = std::make_shared<commons::http::BytesReader>();
  return resp;
}

void ValidateEndpoint(Request& r) {
  // An empty Region counts as unset. With both region and endpoint missing, the region error wins.
  if (r.ClientInfo.SigningRegion.empty() && r.Config.Region.value_or("").empty()) {
    r.Error = kvo::ErrNoRegion();
  } else if (r.ClientInfo.Endpoint.empty()) {
    r.Error = kvo::ErrNoEndpoint();
  }
}

void ValidateParameters(Request& r) {
  if (!r.ParamsFilled()) return;
  // Only input records that implement Validator are checked.
  if (const auto* v = dynamic_cast<const kvo::request::Validator*>(r.Params.get())) {
    if (auto err = v->Validate()) r.Error = err;
  }
}

// A header that does not parse counts as no length.
int64_t ParseLength(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Example: "12a" stops early and gives 0, while "-5" parses but is dropped below as not
  // positive.
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

void BuildContentLength(Request& r) {
  int64_t length = 0;
  const std::string header = r.HTTPRequest->header.Get("Content-Length");
  if (!header.empty()) {
    length = ParseLength(header);
  } else if (r.Body) {
    if (const auto* l = dynamic_cast<const commons::http::Lener*>(r.Body.get())) {
      length = l->Len();
    } else {
      // Length runs from the current position to the end, then the body is put back. A body at
      // position 4 of 20 bytes gives 16.
      r.BodyStart = r.Body->Seek(0, commons::http::Whence::kCurrent).value;
      const int64_t end = r.Body->Seek(0, commons::http::Whence::kEnd).value;
      r.Body->Seek(r.BodyStart, commons::http::Whence::kStart);
      length = end - r.BodyStart;
    }
  }
  // Zero or negative means no Content-Length header at all.
  if (length > 0) {
    r.HTTPRequest->contentLength = length;
    r.HTTPRequest->header.Set("Content-Length", std::to_string(length));
  } else {
    r.HTTPRequest->contentLength = 0;
    r.HTTPRequest->header.Del("Content-Length");
  }
}

void ValidateReqSig(Request& r) {
  if (kvo::credentials::IsUnsigned(r.Config.Credentials)) return;
  // A default LastSignedAt means the request was never signed again, so age counts from r.Time.
  const auto signedAt = r.LastSignedAt != request::Clock::time_point{} ? r.LastSignedAt : r.Time;
  if (signedAt + kResignAge > request::Clock::now()) return;
  std::fputs("request expired, resigning\n", stdout);
  std::fflush(stdout);
  r.Sign();
}

void HandleSendError(Request& r, const commons::errors::Error& err) {
  if (r.HTTPResponse && r.HTTPResponse->body) r.HTTPResponse->body->Close();
  // A redirect that cannot be followed goes on as if that answer had come;
  // the response check turns it into an error.
  if (const auto* u = err.As<commons::http::URLError>()) {
    if (const auto* m = u->Inner().As<commons::http::MissingLocationError>()) {
      r.HTTPResponse = MadeUpResponse(m->StatusCode(), commons::http::StatusText(m->StatusCode()));
      return;
    }
  }
  if (!r.HTTPResponse) r.HTTPResponse = MadeUpResponse(0, "");
  r.Error = kvoerr::New("RequestError", "send request failed", err);
  r.Retryable = true;
  // A failure after the context ended becomes RequestCanceled, marked not retryable and carrying
  // the context's error.
  if (auto ended = r.Context()->Err()) {
    r.Error = kvoerr::New("RequestCanceled", "request context canceled", ended);
    r.Retryable = false;
  }
}

void Send(Request& r) {
  commons::http::HTTPClient& client =
      r.Config.HTTPClient ? *r.Config.HTTPClient : *commons::http::DefaultHTTPClient();
  std::shared_ptr<commons::http::HTTPRequest> out = r.HTTPRequest;
  // The NoBody marker is replaced on a copy, leaving the request's own HTTPRequest unchanged.
  if (out->body == commons::http::NoBody()) {
    out = std::make_shared<commons::http::HTTPRequest>(*r.HTTPRequest);
    out->body = nullptr;
  }
  // RoundTrip when redirects are not to be followed, Do otherwise.
  auto got = r.DisableFollowRedirects ? client.RoundTrip(*out) : client.Do(*out);
  r.HTTPResponse = got.value;
  if (got.err) HandleSendError(r, got.err);
}

void ValidateResponse(Request& r) {
  const int code = r.HTTPResponse ? r.HTTPResponse->statusCode : 0;
  if (code == 0 || code >= 300) r.Error = kvoerr::New("UnknownError", "unknown error");
}

void AfterRetry(Request& r) {
  // ShouldRetry is asked again when Retryable is false, or every time with
  // EnforceShouldRetryCheck.
  if (!r.Retryable || r.Config.EnforceShouldRetryCheck.value_or(false)) {
    r.Retryable = r.ShouldRetry();
  }
  if (!r.WillRetry()) return;
  r.RetryDelay = r.RetryRules();
  // A SleepDelay hook replaces the wait and does not watch the context. The default wait ends
  // early when the context ends and returns without counting a retry.
  if (r.Config.SleepDelay) {
    r.Config.SleepDelay(r.RetryDelay);
  } else if (auto err = kvo::SleepWithContext(*r.Context(), r.RetryDelay)) {
    r.Error = kvoerr::New("RequestCanceled", "request context canceled", err);
    r.Retryable = false;
    return;
  }
  // Credentials are marked expired only when IsErrorExpired holds and credentials are configured.
  if (r.IsErrorExpired() && r.Config.Credentials) r.Config.Credentials->Expire();
  ++r.RetryCount;
  r.Error = {};
}

const NamedHandler& Make(const char* name, kvo::request::HandlerFn fn) {
  // The handler is never freed, so the references returned below stay valid for the life of the
  // process.
  return *new NamedHandler{name, std::move(fn)};
}

}  // namespace

std::string RuntimeVersion() {
#if defined(__clang__)
  // __cplusplus / 100 % 100 keeps the year digits: 201703 gives 2017, then 17, so "c++17".
  return "c++" + std::to_string(__cplusplus / 100 % 100) + "-clang" + __clang_version__;
#elif defined(__GNUC__)
  return "c++" + std::to_string(__cplusplus / 100 % 100) + "-gcc" + std::to_string(__GNUC__) + "." +
         std::to_string(__GNUC_MINOR__) + "." + std::to_string(__GNUC_PATCHLEVEL__);
#else
  return "c++" + std::to_string(__cplusplus / 100 % 100);
#endif
}

const NamedHandler& ValidateEndpointHandler() {
  // A function-local static is built once, thread-safely, on first call and is shared by every
  // handler list.
  static const NamedHandler& h = Make("core.ValidateEndpointHandler", ValidateEndpoint);
  return h;
}
const NamedHandler& ValidateParametersHandler() {
  static const NamedHandler& h = Make("core.ValidateParametersHandler", ValidateParameters);
  return h;
}
const NamedHandler& SDKVersionUserAgentHandler() {
  static const NamedHandler& h =
      Make("core.SDKVersionUserAgentHandler",
           kvo::request::MakeAddToUserAgentHandler(kSDKName, kSDKVersion,
                                                   {RuntimeVersion(), "linux", "amd64"}));
  return h;
}
const NamedHandler& BuildContentLengthHandler() {
  static const NamedHandler& h = Make("core.BuildContentLengthHandler", BuildContentLength);
  return h;
}
const NamedHandler& ValidateReqSigHandler() {
  static const NamedHandler& h = Make("core.ValidateReqSigHandler", ValidateReqSig);
  return h;
}
const NamedHandler& SendHandler() {
  static const NamedHandler& h = Make("core.SendHandler", Send);
  return h;
}
const NamedHandler& ValidateResponseHandler() {
  static const NamedHandler& h = Make("core.ValidateResponseHandler", ValidateResponse);
  return h;
}
const NamedHandler& AfterRetryHandler() {
  static const NamedHandler& h = Make("core.AfterRetryHandler", AfterRetry);
  return h;
}

}  // namespace kvo::corehandlers
