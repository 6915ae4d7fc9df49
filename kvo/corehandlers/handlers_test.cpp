/*
 * Tests the core request handlers one at a time. Each test builds a fresh PutLogEvents request
 * through NewRequest, calls a single handler's Fn on it directly and checks the fields that
 * handler leaves behind: Error, Retryable, RetryCount, headers or HTTPResponse. No handler list
 * runs, so a test adds only what it needs, such as a counting Sign handler or a ScriptedTransport
 * behind the configuration's HTTP client. In the case tables an expected code of "" stands for a
 * request left without an error.
 */
#include "kvo/corehandlers/handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "commons/http/scripted_transport.h"
#include "commons/testkit/stdout_capture.h"
#include "kvo/client/client.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"
#include "kvo/types.h"

namespace kvo::corehandlers {
namespace {

using commons::errors::Error;
using commons::http::ScriptedTransport;
using kvo::request::Request;
using namespace std::chrono_literals;

std::shared_ptr<Request> NewRequest(kvo::Config cfg = {},
                                    std::string endpoint = "https://logs.test",
                                    std::string signingRegion = "") {
  client::ClientInfo info;
  info.ServiceName = "logs";
  info.Endpoint = std::move(endpoint);
  info.SigningRegion = std::move(signingRegion);
  auto op = std::make_shared<request::Operation>();
  op->Name = "PutLogEvents";
  op->HTTPPath = "/";
  return request::New(std::move(cfg), info, {}, std::make_shared<client::DefaultRetryer>(3), op,
                      nullptr, nullptr);
}

TEST(ValidateEndpointHandler, RegionFirstThenEndpoint) {
  struct Case {
    std::optional<std::string> region;
    std::string signingRegion, endpoint, code;
  };
  // The rows show the region is checked before the endpoint. An empty region counts as missing,
  // just like an absent one. A signing region alone passes the region check, as in row four, which
  // fails only on the empty endpoint.
  const Case cases[] = {
      {std::nullopt, "", "", "MissingRegion"}, {"", "", "https://x.test", "MissingRegion"},
      {"r1", "", "", "MissingEndpoint"},       {std::nullopt, "r1", "", "MissingEndpoint"},
      {"r1", "", "https://x.test", ""},
  };
  for (const auto& c : cases) {
    kvo::Config cfg;
    cfg.Region = c.region;
    auto r = NewRequest(cfg, c.endpoint, c.signingRegion);
    ValidateEndpointHandler().Fn(*r);
    EXPECT_EQ(kvoerr::CodeOf(r->Error), c.code) << c.endpoint << "/" << c.signingRegion;
    if (c.code == "MissingRegion") {
      // Beyond the code, the error must equal the shared ErrNoRegion or ErrNoEndpoint value.
      EXPECT_TRUE(r->Error == kvo::ErrNoRegion());
    } else if (c.code == "MissingEndpoint") {
      EXPECT_TRUE(r->Error == kvo::ErrNoEndpoint());
    }
  }
  EXPECT_EQ(ValidateEndpointHandler().Name, "core.ValidateEndpointHandler");
}

// Input records; the record model's type table plays no part here.
class Checked final : public record::Record, public request::Validator {
 public:
  explicit Checked(bool valid) : valid_(valid) {}
  const record::Type& type() const override { std::abort(); }
  Error Validate() const override {
    if (valid_) return {};
    // One required-field error under the context "Checked". The expected text below joins the
    // context and the field into "Checked.Name".
    auto invalid = std::make_shared<request::ErrInvalidParams>("Checked");
    invalid->Add(request::NewErrParamRequired("Name"));
    return Error(invalid);
  }

 private:
  bool valid_;
};
class Unchecked final : public record::Record {
 public:
  const record::Type& type() const override { std::abort(); }
};

TEST(ValidateParametersHandler, RunsTheRecordsOwnCheck) {
  auto r = NewRequest();
  r->Params = std::make_shared<Checked>(false);
  ValidateParametersHandler().Fn(*r);
  EXPECT_EQ(kvoerr::CodeOf(r->Error), "InvalidParameter");
  EXPECT_EQ(
      r->Error.Text(),
      "InvalidParameter: 1 validation error(s) found.\n- missing required field, Checked.Name.\n");

  // Three inputs must all leave Error unset: a record whose own check passes, a record that is not
  // a Validator at all, and no params.
  for (std::shared_ptr<record::Record> params :
       {std::shared_ptr<record::Record>(std::make_shared<Checked>(true)),
        std::shared_ptr<record::Record>(std::make_shared<Unchecked>()),
        std::shared_ptr<record::Record>()}) {
    auto ok = NewRequest();
    ok->Params = params;
    ValidateParametersHandler().Fn(*ok);
    EXPECT_FALSE(ok->Error);
  }
}

TEST(SDKVersionUserAgentHandler, ProductToken) {
  auto r = NewRequest();
  SDKVersionUserAgentHandler().Fn(*r);
  // The expected token fixes the platform part as "linux; amd64" and takes the runtime part from
  // RuntimeVersion().
  const std::string token = "kvo-sdk/1.10.7 (" + RuntimeVersion() + "; linux; amd64)";
  EXPECT_EQ(r->HTTPRequest->header.Get("User-Agent"), token);
  auto other = NewRequest();
  other->HTTPRequest->header.Set("User-Agent", "app/2");
  SDKVersionUserAgentHandler().Fn(*other);
  // An existing User-Agent keeps its value, and the product token is appended after one space.
  EXPECT_EQ(other->HTTPRequest->header.Get("User-Agent"), "app/2 " + token);
}

TEST(BuildContentLengthHandler, FromHeaderOrBody) {
  struct Case {
    std::string name;
    std::string header;  // "" : none
    std::function<void(Request&)> body;
    std::string want;  // "" : no header
    int64_t bodyStart;
  };
  // Cases: a buffer of five bytes gives "5". An empty body sets no header. A numeric header
  // already present is kept over the body's size. A non-numeric one is removed and leaves
  // contentLength at 0. A ten-byte reader positioned at 3 is measured as 7 from that position.
  const Case cases[] = {
      {"five bytes", "", [](Request& r) { r.SetBufferBody("12345"); }, "5", 0},
      {"empty body", "", [](Request& r) { r.SetBufferBody(""); }, "", 0},
      {"header kept", "12", [](Request& r) { r.SetBufferBody("12345"); }, "12", 0},
      {"header not a number", "twelve", [](Request& r) { r.SetBufferBody("12345"); }, "", 0},
      {"measured by seeking", "",
       [](Request& r) {
         r.SetReaderBody(std::make_shared<commons::http::FileLike>("0123456789"));
         // The body is moved off the start before the handler runs, so the measured length counts
         // only what follows the current position: 10 - 3 = 7.
         r.Body->Seek(3, commons::http::Whence::kStart);
       },
       "7", 3},
      {"no body", "", [](Request& r) { r.Body.reset(); }, "", 0},
  };
  for (const auto& c : cases) {
    auto r = NewRequest();
    c.body(*r);
    if (!c.header.empty()) r->HTTPRequest->header.Set("Content-Length", c.header);
    BuildContentLengthHandler().Fn(*r);
    EXPECT_EQ(r->HTTPRequest->header.Get("Content-Length"), c.want) << c.name;
    EXPECT_EQ(r->HTTPRequest->header.Has("Content-Length"), !c.want.empty()) << c.name;
    // contentLength mirrors the header's number, or 0 when no header is left.
    EXPECT_EQ(r->HTTPRequest->contentLength, c.want.empty() ? 0 : std::stoll(c.want)) << c.name;
    EXPECT_EQ(r->BodyStart, c.bodyStart) << c.name;
    if (r->Body) {
      // Measuring by seeking must return the reader to where it was. In the seek case that is
      // offset 3, which is also recorded as BodyStart.
      EXPECT_EQ(r->Body->Seek(0, commons::http::Whence::kCurrent).value, c.bodyStart) << c.name;
    }
  }
}

TEST(ValidateReqSigHandler, SignsAgainWhenTenMinutesOld) {
  struct Case {
    std::string name;
    bool anonymous;
    std::chrono::seconds timeAge;
    std::optional<std::chrono::seconds> signedAge;
    bool resign;
  };
  // LastSignedAt decides when present; otherwise Time does. Re-signing starts at 600 seconds: 599s
  // since signing is kept even though the request is an hour old. A request signed an hour ago is
  // re-signed even though Time is now. Anonymous requests are never re-signed.
  const Case cases[] = {
      {"anonymous, an hour old", true, 3600s, std::nullopt, false},
      {"signed ten minutes ago", false, 3600s, 600s, true},
      {"signed long ago", false, 0s, 3600s, true},
      {"never signed, made ten minutes ago", false, 600s, std::nullopt, true},
      {"signed 9m59s ago", false, 3600s, 599s, false},
  };
  for (const auto& c : cases) {
    kvo::Config cfg;
    cfg.Credentials = c.anonymous ? credentials::UnsignedCredentials()
                                  : credentials::NewStaticCredentials("AKID", "SECRET", "");
    auto r = NewRequest(cfg);
    int signs = 0;
    // A re-sign shows up as one run of the request's Sign list, counted here, plus the line
    // printed to stdout.
    r->Handlers.Sign.PushBackNamed({"test.Sign", [&](Request&) { ++signs; }});
    const auto now = request::Clock::now();
    r->Time = now - c.timeAge;
    if (c.signedAge) r->LastSignedAt = now - *c.signedAge;
    const std::string out =
        commons::testkit::CaptureStdout([&] { ValidateReqSigHandler().Fn(*r); });
    EXPECT_EQ(out, c.resign ? "request expired, resigning\n" : "") << c.name;
    EXPECT_EQ(signs, c.resign ? 1 : 0) << c.name;
  }
}

// Wires a ScriptedTransport into the configuration's HTTP client. A null step pushes nothing, so
// the test can push replies itself afterwards.
struct Sent {
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::shared_ptr<Request> r;
  explicit Sent(ScriptedTransport::Step step) {
    if (step) transport->Push(std::move(step));
    kvo::Config cfg;
    cfg.HTTPClient = std::make_shared<commons::http::HTTPClient>(transport);
    r = NewRequest(cfg);
  }
};

TEST(SendHandler, TransportFailureMakesUpAnEmptyAnswer) {
  // A transport failure still leaves an HTTPResponse with status 0, an empty status text and an
  // empty body. The error is a RequestError wrapping a URLError that names the method and URL, and
  // it is marked retryable.
  Sent s(ScriptedTransport::Fail(commons::errors::New("connection refused")));
  SendHandler().Fn(*s.r);
  ASSERT_NE(s.r->HTTPResponse, nullptr);
  EXPECT_EQ(s.r->HTTPResponse->statusCode, 0);
  EXPECT_EQ(s.r->HTTPResponse->status, "");
  EXPECT_EQ(commons::http::ReadAll(*s.r->HTTPResponse->body).value, "");
  EXPECT_EQ(kvoerr::CodeOf(s.r->Error), "RequestError");
  EXPECT_EQ(s.r->Error.Text(),
            "RequestError: send request failed\ncaused by: Post \"https://logs.test/\": connection "
            "refused");
  EXPECT_EQ(s.r->Retryable, std::optional<bool>(true));
  EXPECT_NE(s.r->Error.As<kvoerr::Error>()->OrigErr().As<commons::http::URLError>(), nullptr);
}

TEST(SendHandler, EndedContextMeansCanceled) {
  Sent s(ScriptedTransport::Fail(commons::errors::New("connection reset")));
  // The context is cancelled before sending. The same transport failure then becomes
  // RequestCanceled and is marked not retryable.
  auto [ctx, cancel] = kvo::WithCancel(kvo::DefaultContext());
  s.r->SetContext(ctx);
  cancel();
  SendHandler().Fn(*s.r);
  EXPECT_EQ(kvoerr::CodeOf(s.r->Error), "RequestCanceled");
  EXPECT_EQ(s.r->Error.Text(),
            "RequestCanceled: request context canceled\ncaused by: context canceled");
  EXPECT_EQ(s.r->Retryable, std::optional<bool>(false));
}

TEST(SendHandler, RedirectWithoutLocationGoesOnAsThatAnswer) {
  Sent s(nullptr);
  // A 301 reply with no Location header is not followed and is not an error by itself. The later
  // ValidateResponseHandler call rejects it as UnknownError because it is not a 2xx status.
  s.transport->Push(s.transport->Reply(301));
  SendHandler().Fn(*s.r);
  EXPECT_FALSE(s.r->Error);
  ASSERT_NE(s.r->HTTPResponse, nullptr);
  EXPECT_EQ(s.r->HTTPResponse->statusCode, 301);
  EXPECT_EQ(s.r->HTTPResponse->status, "Moved Permanently");
  ValidateResponseHandler().Fn(*s.r);
  EXPECT_EQ(kvoerr::CodeOf(s.r->Error), "UnknownError");
}

TEST(SendHandler, FollowsRedirectsUnlessDisabled) {
  for (bool disable : {false, true}) {
    auto transport = std::make_shared<ScriptedTransport>();
    commons::http::HeaderMap moved;
    moved.Set("Location", "https://logs.test/elsewhere");
    // A 307 reply points to a second URL whose reply is 200 "done". With redirects enabled both
    // exchanges happen and the final status is 200. With DisableFollowRedirects set, only the 307
    // exchange happens and its reply is kept.
    transport->Push(transport->Reply(307, "", moved));
    transport->Push(transport->Reply(200, "done"));
    kvo::Config cfg;
    cfg.HTTPClient = std::make_shared<commons::http::HTTPClient>(transport);
    auto r = NewRequest(cfg);
    r->DisableFollowRedirects = disable;
    SendHandler().Fn(*r);
    EXPECT_FALSE(r->Error);
    EXPECT_EQ(r->HTTPResponse->statusCode, disable ? 307 : 200);
    EXPECT_EQ(transport->Exchanges().size(), disable ? 1u : 2u);
  }
}

TEST(ValidateResponseHandler, SuccessStatuses) {
  for (int code : {0, 204, 299, 300, 404, 503}) {
    auto r = NewRequest();
    r->HTTPResponse = std::make_shared<commons::http::HTTPResponse>();
    r->HTTPResponse->statusCode = code;
    ValidateResponseHandler().Fn(*r);
    // Only statuses 1 to 299 pass. Status 0, as left by a failed send, fails like 300, 404 and
    // 503, all with the same "unknown error" text.
    const bool ok = code >= 1 && code < 300;
    EXPECT_EQ(kvoerr::CodeOf(r->Error), ok ? "" : "UnknownError") << code;
    if (!ok) {
      EXPECT_EQ(r->Error.Text(), "UnknownError: unknown error");
    }
  }
}

// Never reports expiry and counts each Retrieve. A second retrieval can therefore come only from
// the cache being forced to refresh.
class CountingProvider final : public credentials::Provider {
 public:
  bool IsExpired() override { return false; }
  commons::errors::Result<credentials::Value> Retrieve() override {
    ++retrievals;
    return {{"A", "S", "", "Counting"}, {}};
  }
  int retrievals = 0;
};

TEST(AfterRetryHandler, ExpiredCredentialsAreFetchedAgain) {
  auto provider = std::make_shared<CountingProvider>();
  kvo::Config cfg;
  cfg.Credentials = credentials::NewFromProvider(provider);
  // Fills the cache first, so retrievals is 1 before the handler runs.
  cfg.Credentials->Get();
  std::vector<std::chrono::nanoseconds> slept;
  cfg.SleepDelay = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
  auto r = NewRequest(cfg);
  // An ExpiredToken error makes the handler expire the shared credentials and schedule a retry. It
  // clears Error, raises RetryCount to 1 and sleeps once through SleepDelay for exactly
  // RetryDelay.
  r->Error = kvoerr::New("ExpiredToken", "token expired");
  AfterRetryHandler().Fn(*r);
  EXPECT_FALSE(r->Error);
  EXPECT_EQ(r->RetryCount, 1);
  ASSERT_EQ(slept.size(), 1u);
  EXPECT_EQ(slept[0], r->RetryDelay);
  EXPECT_TRUE(cfg.Credentials->IsExpired());
  cfg.Credentials->Get();
  EXPECT_EQ(provider->retrievals, 2);
}

// A retryer that always refuses, with a zero delay. A retry can then happen only when the
// request's own verdict is used.
class Never final : public request::Retryer {
 public:
  int MaxRetries() const override { return 5; }
  std::chrono::nanoseconds RetryRules(Request&) const override { return 0ns; }
  bool ShouldRetry(Request&) const override { return false; }
};

TEST(AfterRetryHandler, VerdictSources) {
  struct Case {
    std::string name;
    std::optional<bool> retryable;
    std::optional<bool> enforce;
    bool retried;
  };
  // A verdict already set on the request wins over the retryer. With EnforceShouldRetryCheck set
  // to true, the retryer is asked anyway and refuses. With no verdict, the retryer decides. A
  // retry shows as Error cleared and RetryCount 1.
  const Case cases[] = {
      {"own verdict kept", true, std::nullopt, true},
      {"enforced check overrides it", true, true, false},
      {"no verdict asks the retryer", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    kvo::Config cfg;
    cfg.EnforceShouldRetryCheck = c.enforce;
    // A no-op sleep, so retries in this table do not wait.
    cfg.SleepDelay = [](std::chrono::nanoseconds) {};
    auto r = NewRequest(cfg);
    r->Retryer = std::make_shared<Never>();
    r->Error = kvoerr::New("RequestError", "x");
    r->Retryable = c.retryable;
    AfterRetryHandler().Fn(*r);
    EXPECT_EQ(!r->Error, c.retried) << c.name;
    EXPECT_EQ(r->RetryCount, c.retried ? 1 : 0) << c.name;
  }
}

TEST(AfterRetryHandler, WaitCutShortByTheContext) {
  auto r = NewRequest();
  auto [ctx, cancel] = kvo::WithCancel(kvo::DefaultContext());
  r->SetContext(ctx);
  // No SleepDelay is set here. The handler's own wait is expected to end at once on the cancelled
  // context, turn the error into RequestCanceled, mark it not retryable and leave RetryCount at 0.
  cancel();
  r->Error = kvoerr::New("RequestError", "x");
  r->Retryable = true;
  const auto start = std::chrono::steady_clock::now();
  AfterRetryHandler().Fn(*r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(kvoerr::CodeOf(r->Error), "RequestCanceled");
  EXPECT_EQ(r->Retryable, std::optional<bool>(false));
  EXPECT_EQ(r->RetryCount, 0);
}

}  // namespace
}  // namespace kvo::corehandlers
