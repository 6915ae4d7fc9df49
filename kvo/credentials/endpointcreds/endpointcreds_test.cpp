/*
 * Tests the endpoint provider against a local StandIn server with a fake wall clock. It covers
 * member names in any letter case, expiry under a five-minute window, the never-expiring case, and
 * the failure codes and how they are wrapped. It also checks the timeout bound, the reply size
 * cap, and error texts that must not quote any held secret bytes. ParseRFC3339 is tested directly
 * over valid and refused dates.
 */
#include "kvo/credentials/endpointcreds/endpointcreds.h"

#include <gtest/gtest.h>

#include "commons/testkit/fake_clock.h"
#include "kvo/credentials/endpointcreds/document.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/qovmetadata/standin.h"

namespace kvo::credentials::endpointcreds {
namespace {

using namespace std::chrono_literals;
using kvo::qovmetadata::testing::StandIn;

// Seconds since the epoch; the microsecond counts expected below are this value times a million.
const Clock::time_point kNow = Clock::from_time_t(1797037323);  // 2026-12-12T01:02:03Z

// A credentials document and an error document.
const std::string kCredsDoc = R"({"AccessKeyId":"AK","SecretAccessKey":"SK","Token":"T"})";
const std::string kDeniedDoc = R"({"code":"Forbidden","message":"go away"})";

// SleepDelay does nothing, so retries do not wait. The option sets a five-minute ExpiryWindow, and
// the provider reads the fake wall clock, so SetWall moves every expiry check.
std::shared_ptr<Provider> NewProvider(const std::string& url, commons::testkit::FakeClock* now) {
  kvo::Config cfg;
  cfg.SleepDelay = [](std::chrono::nanoseconds) {};
  auto p = NewProviderClient(cfg, kvo::qovmetadata::testing::CoreHandlers(), url,
                             {[](Provider& p) { p.ExpiryWindow = 5min; }});
  p->CurrentTime = now->WallReader();
  return p;
}

TEST(EndpointCreds, CredentialsWithExpiry) {
  StandIn svc;
  // Member names differ in case from the ones Decode asks for, an unknown member is ignored, and
  // the text after the first JSON value is never read.
  svc.On("/creds", {200, R"({"accessKeyId":"AK","SECRETACCESSKEY":"SK","Token":"T",)"
                         R"("Expiration":"2026-12-12T02:02:03Z","Other":1} trailing)"});
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(svc.URL() + "/creds", &now);
  // Before any retrieval no expiry is set, so the provider counts as expired.
  EXPECT_TRUE(p->IsExpired());
  auto got = p->Retrieve();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.AccessKeyID, "AK");
  EXPECT_EQ(got.value.SecretAccessKey, "SK");
  EXPECT_EQ(got.value.SessionToken, "T");
  EXPECT_EQ(got.value.ProviderName, "CredentialsEndpointProvider");
  // The expiry is 02:02:03 less the five-minute window, 01:57:03: at 01:56:03 the value holds, and
  // at 01:57:04 it has expired.
  now.SetWall(kNow + 54min);
  EXPECT_FALSE(p->IsExpired());
  now.SetWall(kNow + 55min + 1s);
  EXPECT_TRUE(p->IsExpired());

  // Exactly one GET, with an Accept header and no body, reached the server.
  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/creds");
  EXPECT_EQ(seen[0].Header("Accept"), "application/json");
  EXPECT_EQ(seen[0].body, "");
}

TEST(EndpointCreds, NoExpiryMeansNeverExpired) {
  StandIn svc;
  // The first answer has a null Expiration, which sets staticCreds; the second has an expiry and
  // lacks the secret.
  svc.On("/creds", {200, R"({"AccessKeyID":"AK","SecretAccessKey":"SK","Expiration":null})"});
  svc.On("/creds", {200, R"({"AccessKeyID":"AK2","Expiration":"2026-12-12T02:02:03Z"})"});
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(svc.URL() + "/creds", &now);
  ASSERT_FALSE(p->Retrieve().err);
  EXPECT_FALSE(p->IsExpired());
  auto second = p->Retrieve();
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.value.AccessKeyID, "AK2");
  // staticCreds stays set after the second answer, so even a thousand hours later nothing is
  // expired.
  now.SetWall(kNow + 1000h);
  EXPECT_FALSE(p->IsExpired());
}

TEST(EndpointCreds, Failures) {
  struct Case {
    const char* name;
    std::optional<StandIn::Reply> reply;  // none: the provider has no URL
    const char* causeCode;
    const char* causeMessage;
    size_t requests;
  };
  // Each case expects CredentialsEndpointError wrapping a cause. For an error document the cause
  // is the answer's own code and message, for a body that fails to decode it is
  // SerializationError, and with no URL it is MissingEndpoint, refused before any request is sent.
  const std::vector<Case> cases = {
      {"error document", StandIn::Reply(400, R"({"code":"Forbidden","message":"go away"})"),
       "Forbidden", "go away", 1},
      {"error document, other case", StandIn::Reply(403, R"({"Code":"Denied","MESSAGE":"no"})"),
       "Denied", "no", 1},
      {"undecodable error", StandIn::Reply(400, "<html>"), "SerializationError",
       "failed to decode endpoint credentials", 1},
      {"success that is not json", StandIn::Reply(200, "not json"), "SerializationError",
       "failed to decode endpoint credentials", 1},
      {"success that is a list", StandIn::Reply(200, "[1]"), "SerializationError",
       "failed to decode endpoint credentials", 1},
      {"bad expiry", StandIn::Reply(200, R"({"Expiration":"tomorrow"})"), "SerializationError",
       "failed to decode endpoint credentials", 1},
      {"no endpoint", std::nullopt, "MissingEndpoint",
       "'Endpoint' configuration is required for this service", 0},
  };
  for (const auto& c : cases) {
    StandIn svc;
    if (c.reply) svc.On("/creds", *c.reply);
    commons::testkit::FakeClock now(kNow);
    // An empty URL leaves ClientInfo.Endpoint empty, which validateEndpointHandler refuses.
    auto p = NewProvider(c.reply ? svc.URL() + "/creds" : "", &now);
    auto got = p->Retrieve();
    ASSERT_TRUE(got.err) << c.name;
    const auto* e = got.err.As<kvo::kvoerr::Error>();
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->Code(), "CredentialsEndpointError") << c.name;
    EXPECT_EQ(e->Message(), "failed to load credentials") << c.name;
    const auto* cause = e->OrigErr().As<kvo::kvoerr::Error>();
    ASSERT_NE(cause, nullptr) << c.name;
    EXPECT_EQ(cause->Code(), c.causeCode) << c.name;
    EXPECT_EQ(cause->Message(), c.causeMessage) << c.name;
    EXPECT_EQ(got.value.ProviderName, "CredentialsEndpointProvider") << c.name;
    EXPECT_EQ(got.value.AccessKeyID, "") << c.name;
    EXPECT_EQ(svc.Requests().size(), c.requests) << c.name;
    EXPECT_TRUE(p->IsExpired()) << c.name;  // a failure changes nothing
  }
}

// The cache holds its lock across Retrieve: an endpoint that never answers
// must not hold it (and every request that wants credentials) for ever.
TEST(EndpointCreds, SilentEndpointReleasesTheCache) {
  StandIn svc;
  // The server never answers, so only the provider's Timeout ends the request.
  svc.On("/creds", StandIn::Reply::Hang());
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(svc.URL() + "/creds", &now);
  // The default bound is DefaultTimeout; here it is cut to 300 ms, so the under-three-seconds
  // check leaves room on a slow machine.
  EXPECT_EQ(p->Timeout, DefaultTimeout);
  p->Timeout = 300ms;
  auto cache = kvo::credentials::NewFromProvider(p);
  auto t0 = std::chrono::steady_clock::now();
  // Get goes through the cache, which calls Retrieve while holding its lock; the error code shows
  // the failure came back from the provider.
  auto got = cache->Get();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "CredentialsEndpointError");
}

// Each valid text maps to microseconds since the epoch. An offset is taken off, so 02:02:03+01:00
// and 23:02:03-02:00 on the day before are both 01:02:03Z; fractions keep six digits; years before
// 1970 give negative counts. A space for the T, a missing zone, a day past the month's end, a
// five-digit year and an empty text are all refused.
TEST(Document, RFC3339) {
  struct Case {
    const char* text;
    bool ok;
    int64_t unixMicros;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-12-12T01:02:03Z", true, 1797037323'000000},
           {"2026-12-12T01:02:03.25Z", true, 1797037323'250000},
           {"2026-12-12T01:02:03.123456789Z", true, 1797037323'123456},  // finer digits dropped
           {"2026-12-12T02:02:03+01:00", true, 1797037323'000000},
           {"2026-12-11T23:02:03-02:00", true, 1797037323'000000},
           {"0260-01-02T15:04:05Z", true, -53962275355'000000},
           {"9999-12-31T23:59:59Z", true, 253402300799'000000},
           {"2026-12-12 01:02:03Z", false, 0},
           {"2026-12-12T01:02:03", false, 0},
           {"2026-02-30T01:02:03Z", false, 0},
           {"10000-01-01T00:00:00Z", false, 0},
           {"", false, 0},
       }) {
    auto t = ParseRFC3339(c.text);
    EXPECT_EQ(!t.err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t.value.time_since_epoch().count(), c.unixMicros) << c.text;
    }
  }
  // What a refused date quotes is bounded.
  std::string longText = "2026-12-12T01:02:03Z" + std::string(100000, 'x');
  auto t = ParseRFC3339(longText);
  ASSERT_TRUE(t.err);
  EXPECT_LT(t.err.Text().size(), 200u) << t.err.Text();
}

// A document cut off anywhere, inside the secret or the token included:
// the error says it is cut off, and quotes nothing of what it holds.
TEST(EndpointCreds, CutOffDocumentIsNeverQuoted) {
  const std::string secret = "wJlfpFSfxSKRHI2NLBRGmHkPwrMErfPUK";
  const std::string token = "FwoGZXIvYXdzEJr/some+token==";
  const std::string doc = R"({"AccessKeyId":"AKIDEXAMPLE","SecretAccessKey":")" + secret +
                          R"(","Token":")" + token + R"(","Expiration":"2026-12-12T02:02:03Z"})";
  // These are the offsets of the first byte of the secret and of the token, and the cut lengths
  // below count from them: a length of inSecret keeps the secret's opening quote and none of the
  // secret.
  const size_t inSecret = doc.find(secret);
  const size_t inToken = doc.find(token);
  struct Case {
    const char* name;
    size_t length;
  };
  const Case cases[] = {
      {"before the secret's quote", inSecret - 1},
      {"right after the secret's quote", inSecret},
      {"inside the secret", inSecret + 10},
      {"one byte short of the secret's end", inSecret + secret.size() - 1},
      {"after the secret", inSecret + secret.size() + 1},
      {"inside the token", inToken + 12},
      {"near the token's end", inToken + token.size() - 2},
      {"just before the end", doc.size() - 1},
  };
  // Every run of four bytes of the secret and the token.
  auto quoted = [&](const std::string& text) -> std::string {
    // Returns the first four-byte run of either held value found in text, or an empty string when
    // there is none.
    for (const std::string* held : {&secret, &token}) {
      for (size_t i = 0; i + 4 <= held->size(); ++i) {
        if (text.find(held->substr(i, 4)) != std::string::npos) return held->substr(i, 4);
      }
    }
    return "";
  };
  for (const Case& c : cases) {
    StandIn svc;
    // The body is the document cut to the case's length, so every case is truncated JSON.
    svc.On("/creds", {200, doc.substr(0, c.length)});
    commons::testkit::FakeClock now(kNow);
    auto p = NewProvider(svc.URL() + "/creds", &now);
    auto got = p->Retrieve();
    ASSERT_TRUE(got.err) << c.name;
    const std::string text = got.err.Text();
    // No four-byte run of a held value may appear in the error, and the error must still say the
    // input ended early.
    EXPECT_EQ(quoted(text), "") << c.name << ": " << text;
    EXPECT_NE(text.find("unexpected end of JSON input"), std::string::npos)
        << c.name << ": " << text;
    // The failed retrieval hands back an empty secret.
    EXPECT_EQ(got.value.SecretAccessKey, "") << c.name;
  }
  // A byte that breaks the document inside the secret is told by its place.
  std::string broken = doc;
  // A control byte inside a JSON string makes the document invalid at one place rather than cut
  // off.
  broken[inSecret + 10] = '\x01';
  StandIn svc;
  svc.On("/creds", {200, broken});
  commons::testkit::FakeClock now(kNow);
  auto got = NewProvider(svc.URL() + "/creds", &now)->Retrieve();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(quoted(got.err.Text()), "") << got.err.Text();
  EXPECT_NE(got.err.Text().find("invalid JSON at byte"), std::string::npos) << got.err.Text();
}

// An answer larger than any credentials document fails at the cap, before
// it is read whole or decoded.
TEST(EndpointCreds, AnswersPastTheCapFail) {
  using kvo::qovmetadata::testing::Padded;
  struct Case {
    const char* name;
    StandIn::Reply reply;
    bool tooLarge;
  };
  // The document padded to exactly kMaxReplyBytes is taken whole; padded one byte more, it is
  // refused.
  const Case cases[] = {
      {"document at the cap", {200, Padded(kCredsDoc, kMaxReplyBytes)}, false},
      {"document past the cap", {200, Padded(kCredsDoc, kMaxReplyBytes + 1)}, true},
  };
  for (const Case& c : cases) {
    StandIn svc;
    svc.On("/creds", c.reply);
    commons::testkit::FakeClock now(kNow);
    auto got = NewProvider(svc.URL() + "/creds", &now)->Retrieve();
    if (!c.tooLarge) {
      ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
      EXPECT_EQ(got.value.SessionToken, "T") << c.name;
      continue;
    }
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "CredentialsEndpointError") << c.name;
    // The cause under the wrapper must be the body-too-large error, carrying the cap as its limit.
    const auto* tooLarge = kvo::qovmetadata::testing::BodyTooLarge(got.err);
    ASSERT_NE(tooLarge, nullptr) << c.name << ": " << got.err.Text();
    EXPECT_EQ(tooLarge->Limit(), kMaxReplyBytes) << c.name;
    EXPECT_EQ(got.value.AccessKeyID, "") << c.name;
  }
}

// Decoding is part of the retrieval's bound: an answer decoded only after
// the bound passed is not taken, an error document no more than credentials.
TEST(EndpointCreds, DecodingCountsInsideTheBound) {
  // A credentials answer goes through unmarshalHandler and an error answer through unmarshalError;
  // both must respect the same bound.
  for (const StandIn::Reply& reply :
       {StandIn::Reply(200, kCredsDoc), StandIn::Reply(400, kDeniedDoc)}) {
    StandIn svc;
    svc.On("/creds", reply);
    commons::testkit::FakeClock now(kNow);
    auto p = NewProvider(svc.URL() + "/creds", &now);
    // Long enough for the answer to arrive on a loaded machine: the bound is
    // to pass while it is decoded.
    p->Timeout = 2s;
    // The returned counter must read 1, so the decode step ran once, and the result must be
    // RequestCanceled wrapped in CredentialsEndpointError.
    auto decoding = kvo::qovmetadata::testing::DecodeUntilTheContextEnds(p->Client->Handlers);
    auto got = p->Retrieve();
    ASSERT_EQ(decoding->load(), 1) << reply.status << ": " << got.err.Text();
    ASSERT_TRUE(got.err) << reply.status;
    const auto* e = got.err.As<kvo::kvoerr::Error>();
    ASSERT_NE(e, nullptr) << reply.status;
    EXPECT_EQ(e->Code(), "CredentialsEndpointError") << reply.status;
    EXPECT_EQ(kvo::kvoerr::CodeOf(e->OrigErr()), "RequestCanceled")
        << reply.status << ": " << got.err.Text();
    EXPECT_EQ(got.value.AccessKeyID, "") << reply.status;
    // The canceled request is not retried: the server saw one request.
    EXPECT_EQ(svc.Requests().size(), 1u) << reply.status;
  }
}

}  // namespace
}  // namespace kvo::credentials::endpointcreds
