#include "kvo/qovmetadata/qovmetadata.h"

#include <gtest/gtest.h>

#include "commons/http/transport.h"
#include "commons/testkit/fake_clock.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/qovmetadata/standin.h"

namespace kvo::qovmetadata {
namespace {

using namespace std::chrono_literals;
using testing::StandIn;

kvo::Config TestConfig() {
  kvo::Config cfg;
  // Replaces the retryer's sleep, so retried requests finish at once.
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};  // retries without waiting
  return cfg;
}

TEST(QOVMetadata, PathsBelowMetaData) {
  StandIn svc;
  svc.On("/latest/meta-data/qel/security-credentials", {200, "role\n"});
  // The endpoint ends in /latest, so the targets seen start with /latest/meta-data/.
  auto m = NewClient(TestConfig(), testing::CoreHandlers(), svc.URL() + "/latest");
  // A trailing slash, a leading slash and a path with an empty part and .. all clean to the same
  // path.
  for (const char* path : {"qel/security-credentials/", "/qel/security-credentials",
                           "qel//x/../security-credentials"}) {
    auto got = m->GetMetadata(path);
    EXPECT_FALSE(got.err) << path << ": " << got.err.Text();
    EXPECT_EQ(got.value, "role\n") << path;
  }
  // Every form must reach the server as the same target.
  for (const auto& seen : svc.Requests()) {
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, "/latest/meta-data/qel/security-credentials");
  }
}

TEST(QOVMetadata, AnswersAndErrors) {
  StandIn svc;
  svc.On("/latest/meta-data/empty", {200, ""});
  svc.On("/latest/meta-data/missing", {404, "not found"});
  // Two replies for one path are served in order, so the first attempt gets 500 and the retry gets
  // 200.
  svc.On("/latest/meta-data/flaky", {500, "busy"});
  svc.On("/latest/meta-data/flaky", {200, "ok"});
  auto m = NewClient(TestConfig(), testing::CoreHandlers(), svc.URL() + "/latest");

  auto empty = m->GetMetadata("empty");
  EXPECT_FALSE(empty.err);
  EXPECT_EQ(empty.value, "");

  auto missing = m->GetMetadata("missing");
  ASSERT_TRUE(missing.err);
  const auto* e = missing.err.As<kvo::kvoerr::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code(), "QOVMetadataError");
  EXPECT_EQ(e->Message(), "failed to make QOVMetadata request");
  EXPECT_EQ(e->OrigErr().Text(), "not found");
  // The failed call returns an empty value, not the error body.
  EXPECT_EQ(missing.value, "");

  auto flaky = m->GetMetadata("flaky");
  EXPECT_FALSE(flaky.err) << flaky.err.Text();
  EXPECT_EQ(flaky.value, "ok");

  size_t missingTries = 0;
  for (const auto& seen : svc.Requests()) missingTries += seen.target.ends_with("/missing");
  EXPECT_EQ(missingTries, 1u);  // a 404 is not retried
  // One request each for empty and missing, two for flaky.
  EXPECT_EQ(svc.Requests().size(), 4u);
}

// An answer larger than any document of the service fails at the cap,
// before it is read whole.
TEST(QOVMetadata, AnswersPastTheCapFail) {
  StandIn svc;
  // Exactly at the cap is accepted; one byte more fails.
  svc.On("/latest/meta-data/at-cap", {200, std::string(kMaxReplyBytes, 'r')});
  svc.On("/latest/meta-data/past-cap", {200, std::string(kMaxReplyBytes + 1, 'r')});
  auto m = NewClient(TestConfig(), testing::CoreHandlers(), svc.URL() + "/latest");

  auto fits = m->GetMetadata("at-cap");
  ASSERT_FALSE(fits.err) << fits.err.Text();
  EXPECT_EQ(fits.value.size(), kMaxReplyBytes);
  auto got = m->GetMetadata("past-cap");
  ASSERT_TRUE(got.err);
  // The body-size failure surfaces as RequestError carrying the cap as its limit.
  EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "RequestError") << got.err.Text();
  const auto* tooLarge = testing::BodyTooLarge(got.err);
  ASSERT_NE(tooLarge, nullptr) << got.err.Text();
  EXPECT_EQ(tooLarge->Limit(), kMaxReplyBytes);
  EXPECT_EQ(got.value, "");
}

TEST(QOVMetadata, MissingEndpointSendsNothing) {
  // An empty endpoint fails in validation before anything is sent.
  auto m = NewClient(TestConfig(), testing::CoreHandlers(), "");
  auto got = m->GetMetadata("qel/security-credentials");
  ASSERT_TRUE(got.err);
  EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "MissingEndpoint");
}

// Each attempt runs on an HTTP client with a limit: a new one when the
// configuration brings none or one with every setting at its default but
// its trusted roots (which it keeps), the configuration's own otherwise. The
// shared default client is never changed.
TEST(QOVMetadata, EachAttemptIsLimitedUnlessTheConfigurationBringsAClient) {
  // A transport with a body limit of its own differs from the default options, so this client is
  // kept as given.
  auto withTransport = std::make_shared<commons::http::HTTPClient>(
      commons::http::NewTransport({.maxBodyBytes = 4096}));
  // Differs from the defaults only by trusted roots, which atDefaults ignores, so it is replaced
  // by a new client sharing this transport.
  auto rootsOnly = std::make_shared<commons::http::HTTPClient>(
      commons::http::NewTransport({.caPem = "-----BEGIN CERTIFICATE-----"}));
  // This and ownLimit each change one client setting, so each is kept unchanged.
  auto noRedirects = std::make_shared<commons::http::HTTPClient>();
  noRedirects->maxRedirects = 0;
  auto ownLimit = std::make_shared<commons::http::HTTPClient>();
  ownLimit->timeout = 2s;
  struct Case {
    const char* name;
    std::shared_ptr<commons::http::HTTPClient> given;
    bool overrideOff;
    bool wantGiven;  // the requests use the given client (or none: the shared one)
    std::chrono::milliseconds wantLimit;
  };
  const Case cases[] = {
      {"no client", nullptr, false, false, DefaultTimeout},
      {"the shared client", commons::http::DefaultHTTPClient(), false, false, DefaultTimeout},
      {"a new client at its defaults", std::make_shared<commons::http::HTTPClient>(), false, false,
       DefaultTimeout},
      {"a transport at its defaults",
       std::make_shared<commons::http::HTTPClient>(commons::http::NewTransport()), false, false,
       DefaultTimeout},
      {"roots of its own only", rootsOnly, false, false, DefaultTimeout},
      {"override off, no client", nullptr, true, true, 0ms},
      {"override off, the shared client", commons::http::DefaultHTTPClient(), true, true, 0ms},
      {"own transport", withTransport, false, true, 0ms},
      {"own redirect policy", noRedirects, false, true, 0ms},
      {"own limit", ownLimit, false, true, 2s},
  };
  for (const auto& c : cases) {
    auto cfg = TestConfig();
    cfg.HTTPClient = c.given;
    if (c.overrideOff) cfg.QOVMetadataDisableTimeoutOverride = true;
    // No handlers are needed: only the client NewClient chose is inspected, and nothing is sent.
    const auto m = NewClient(cfg, {}, "http://127.0.0.1:1/latest");
    const auto& used = m->Client->Config.HTTPClient;
    if (c.wantGiven) {
      EXPECT_EQ(used, c.given) << c.name;
    } else {
      ASSERT_NE(used, nullptr) << c.name;
      // A replacement must be new, neither the given client nor the shared default.
      EXPECT_NE(used, c.given) << c.name;
      EXPECT_NE(used, commons::http::DefaultHTTPClient()) << c.name;
      if (c.given) {
        // The replacement keeps the given transport and with it any trusted roots.
        EXPECT_EQ(used->transport(), c.given->transport()) << c.name;
      }
    }
    // With override off and no client given, used is null and the limit counts as 0ms.
    const auto limit = used ? used->timeout : 0ms;
    EXPECT_EQ(limit, c.wantLimit) << c.name;
  }
  // The shared default client must still have no timeout after all cases.
  EXPECT_EQ(commons::http::DefaultHTTPClient()->timeout, 0ms);
}

// A service that takes requests and never answers: every attempt ends after
// its own limit as a send failure, and the retryer tries again until its
// maximum.
TEST(QOVMetadata, EachStalledAttemptEndsAsARetriedRequestError) {
  constexpr auto kLimit = 200ms;
  StandIn svc;
  // Hang accepts the request and never replies, so each attempt ends only by its client's timeout.
  svc.On("/latest/meta-data/slow", StandIn::Reply::Hang());
  auto cfg = TestConfig();
  commons::testkit::FakeClock clock;  // the retryer's delays
  cfg.SleepDelay = clock.Sleeper();
  // A client with its own timeout is kept by NewClient, so kLimit rather than DefaultTimeout
  // bounds each attempt.
  cfg.HTTPClient = std::make_shared<commons::http::HTTPClient>();
  cfg.HTTPClient->timeout = kLimit;
  auto m = NewClient(cfg, testing::CoreHandlers(), svc.URL() + "/latest");
  const int attempts = m->MaxRetries() + 1;
  // MaxRetries is 3 here, giving 4 attempts and 3 recorded sleeps.
  ASSERT_EQ(attempts, 4);  // the default retryer

  const auto start = std::chrono::steady_clock::now();
  auto got = m->GetMetadata("slow");
  const auto took = std::chrono::steady_clock::now() - start;

  ASSERT_TRUE(got.err);
  const auto* e = got.err.As<kvo::kvoerr::Error>();
  ASSERT_NE(e, nullptr) << got.err.Text();
  EXPECT_EQ(e->Code(), "RequestError");
  EXPECT_EQ(e->Message(), "send request failed");
  const auto* sent = e->OrigErr().As<commons::http::URLError>();
  ASSERT_NE(sent, nullptr) << got.err.Text();
  // The timeout is reported as a temporary network failure, the kind the retryer retried here.
  EXPECT_TRUE(sent->IsTemporary()) << got.err.Text();
  EXPECT_NE(sent->Inner().As<commons::http::NetError>(), nullptr) << got.err.Text();

  // Sleeps go to the fake clock, so the elapsed time is only the attempts' own timeouts: at least
  // 4 × 198ms = 792ms.
  EXPECT_EQ(clock.sleeps().size(), static_cast<size_t>(attempts - 1));
  // Each attempt lasted its limit (the transfer library counts whole milliseconds).
  EXPECT_GE(took, attempts * (kLimit - 2ms));
  // The server may record the last request after the client has given up, so the test waits for
  // all of them before counting.
  ASSERT_TRUE(svc.WaitForRequests(static_cast<size_t>(attempts), 30s));
  const auto seen = svc.Requests();
  EXPECT_EQ(seen.size(), static_cast<size_t>(attempts));
  for (const auto& s : seen) EXPECT_EQ(s.target, "/latest/meta-data/slow");
}

}  // namespace
}  // namespace kvo::qovmetadata
