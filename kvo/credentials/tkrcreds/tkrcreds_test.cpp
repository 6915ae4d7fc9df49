#include "kvo/credentials/tkrcreds/tkrcreds.h"

#include <gtest/gtest.h>

#include "commons/testkit/fake_clock.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/qovmetadata/standin.h"
#include "service/tkr/tkr.h"

namespace kvo::credentials::tkrcreds {
namespace {

using namespace std::chrono_literals;
namespace tkr = kvo::service::tkr;
using kvo::qovmetadata::testing::StandIn;

const Clock::time_point kNow = Clock::from_time_t(1797037323);  // 2026-12-12T01:02:03Z

std::shared_ptr<tkr::Credentials> FullCredentials() {
  auto c = std::make_shared<tkr::Credentials>();
  c->AccessKeyId = "AK";
  c->SecretAccessKey = "SK";
  c->SessionToken = "ST";
  // The cast puts kNow + 1h into record::Timestamp's own duration, the unit the reply's Expiration
  // holds.
  c->Expiration = std::chrono::time_point_cast<record::Timestamp::duration>(kNow + 1h);
  return c;
}

// Records every input and answers with a prepared reply.
class FakeRoler final : public AssumeRoler {
 public:
  commons::errors::Result<std::shared_ptr<tkr::AssumeRoleOutput>> AssumeRole(
      std::shared_ptr<tkr::AssumeRoleInput> input) override {
    // Every request is kept, so tests can count calls and inspect the fields that were sent.
    inputs.push_back(input);
    return {reply, err};
  }
  std::vector<std::shared_ptr<tkr::AssumeRoleInput>> inputs;
  // By default the reply is a complete credentials record. Tests spoil or replace it to build bad
  // replies.
  std::shared_ptr<tkr::AssumeRoleOutput> reply = [] {
    auto out = std::make_shared<tkr::AssumeRoleOutput>();
    out->Credentials = FullCredentials();
    return out;
  }();
  commons::errors::Error err;
};

std::shared_ptr<AssumeRoleProvider> NewProvider(std::shared_ptr<FakeRoler> roler,
                                                commons::testkit::FakeClock* now) {
  auto p = std::make_shared<AssumeRoleProvider>();
  p->Client = std::move(roler);
  p->RoleKRN = "krn:kvo:iam::123456789012:role/ops";
  // The provider's expiry reads the fake wall clock, so SetWall moves its judgement without any
  // sleeping.
  p->CurrentTime = now->WallReader();
  return p;
}

TEST(AssumeRoleProvider, DurationsAndSessionName) {
  auto roler = std::make_shared<FakeRoler>();
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(roler, &now);
  p->ExpiryWindow = 5min;
  auto got = p->Retrieve();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.AccessKeyID, "AK");
  EXPECT_EQ(got.value.SecretAccessKey, "SK");
  EXPECT_EQ(got.value.SessionToken, "ST");
  EXPECT_EQ(got.value.ProviderName, "AssumeRoleProvider");
  ASSERT_EQ(roler->inputs.size(), 1u);
  const auto& in = *roler->inputs[0];
  // Duration was zero, so the default of 15 minutes is sent as 900 seconds, and the next line
  // shows it was written back.
  EXPECT_EQ(in.DurationSeconds, 900);
  EXPECT_EQ(p->Duration, 15min);
  EXPECT_EQ(in.RoleKrn, p->RoleKRN);
  ASSERT_TRUE(in.RoleSessionName);
  EXPECT_FALSE(in.RoleSessionName->empty());
  // The generated session name holds nothing but digits.
  EXPECT_EQ(in.RoleSessionName->find_first_not_of("0123456789"), std::string::npos);
  EXPECT_FALSE(in.ExternalId || in.Policy || in.SerialNumber || in.TokenCode);

  // Expiration kNow+1h minus the 5min window gives kNow+55min: unexpired at 54 minutes, expired at
  // 55 minutes and one second.
  now.SetWall(kNow + 54min);
  EXPECT_FALSE(p->IsExpired());
  now.SetWall(kNow + 55min + 1s);
  EXPECT_TRUE(p->IsExpired());

  // 3600.9 seconds must be sent as 3600.
  p->Duration = std::chrono::duration_cast<std::chrono::nanoseconds>(3600.9s);
  ASSERT_FALSE(p->Retrieve().err);
  EXPECT_EQ(roler->inputs[1]->DurationSeconds, 3600);
  EXPECT_EQ(roler->inputs[1]->RoleSessionName, in.RoleSessionName);  // kept
}

TEST(AssumeRoleProvider, MultiFactorCodes) {
  struct Case {
    const char* name;
    std::optional<std::string> tokenCode;
    bool withProvider;
    bool providerFails;
    const char* errCode;  // nullptr: success
    const char* sentCode;
    int providerCalls;
  };
  // In the first case a provider is present but never called, because the fixed code takes
  // precedence.
  const std::vector<Case> cases = {
      {"fixed code wins", "123456", true, false, nullptr, "123456", 0},
      {"from the provider", std::nullopt, true, false, nullptr, "654321", 1},
      {"provider fails", std::nullopt, true, true, "MFAFailed", nullptr, 1},
      {"no source", std::nullopt, false, false, "AssumeRoleTokenNotAvailable", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto roler = std::make_shared<FakeRoler>();
    commons::testkit::FakeClock now(kNow);
    auto p = NewProvider(roler, &now);
    p->SerialNumber = "arn-of-mfa";
    p->TokenCode = c.tokenCode;
    int calls = 0;
    if (c.withProvider) {
      p->TokenProvider = [&]() -> commons::errors::Result<std::string> {
        ++calls;
        // The provider's own error must come back with its code, MFAFailed, and no request may be
        // sent.
        if (c.providerFails) return {"", kvo::kvoerr::New("MFAFailed", "no code")};
        return {"654321", {}};
      };
    }
    auto got = p->Retrieve();
    EXPECT_EQ(calls, c.providerCalls) << c.name;
    if (!c.errCode) {
      ASSERT_FALSE(got.err) << c.name;
      ASSERT_EQ(roler->inputs.size(), 1u) << c.name;
      EXPECT_EQ(roler->inputs[0]->SerialNumber, "arn-of-mfa") << c.name;
      EXPECT_EQ(roler->inputs[0]->TokenCode, c.sentCode) << c.name;
    } else {
      ASSERT_TRUE(got.err) << c.name;
      EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), c.errCode) << c.name;
      // Every error case must fail before the service is asked.
      EXPECT_TRUE(roler->inputs.empty()) << c.name;
      EXPECT_EQ(got.value.ProviderName, "AssumeRoleProvider") << c.name;
    }
  }
}

// A reply of the token service is outside input: missing parts are an error.
TEST(AssumeRoleProvider, IncompleteRepliesAreErrors) {
  struct Case {
    const char* name;
    std::function<void(tkr::AssumeRoleOutput&)> spoil;
  };
  const std::vector<Case> cases = {
      {"no credentials record", [](tkr::AssumeRoleOutput& o) { o.Credentials.reset(); }},
      {"no access key", [](tkr::AssumeRoleOutput& o) { o.Credentials->AccessKeyId.reset(); }},
      {"no secret", [](tkr::AssumeRoleOutput& o) { o.Credentials->SecretAccessKey.reset(); }},
      {"no token", [](tkr::AssumeRoleOutput& o) { o.Credentials->SessionToken.reset(); }},
      {"no expiration", [](tkr::AssumeRoleOutput& o) { o.Credentials->Expiration.reset(); }},
  };
  for (const auto& c : cases) {
    auto roler = std::make_shared<FakeRoler>();
    // The reply is spoiled before the provider ever calls the fake.
    c.spoil(*roler->reply);
    commons::testkit::FakeClock now(kNow);
    auto p = NewProvider(roler, &now);
    auto got = p->Retrieve();
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "InvalidAssumeRoleResponse") << c.name;
    EXPECT_EQ(got.value.ProviderName, "AssumeRoleProvider") << c.name;
    EXPECT_EQ(got.value.AccessKeyID, "") << c.name;
    // After a failed retrieval this fresh provider still reports itself expired.
    EXPECT_TRUE(p->IsExpired()) << c.name;
  }
  auto roler = std::make_shared<FakeRoler>();
  // A null reply must be rejected too, not dereferenced.
  roler->reply = nullptr;
  commons::testkit::FakeClock now(kNow);
  EXPECT_EQ(kvo::kvoerr::CodeOf(NewProvider(roler, &now)->Retrieve().err),
            "InvalidAssumeRoleResponse");
}

TEST(AssumeRoleProvider, FarExpiryIsHeldNotWrapped) {
  auto roler = std::make_shared<FakeRoler>();
  // 253402300799 seconds is the value the providers test pairs with 9999-12-31T23:59:59Z. An
  // expiry that far ahead must stay in the future.
  roler->reply->Credentials->Expiration = record::Timestamp(std::chrono::seconds(253402300799));
  commons::testkit::FakeClock now(kNow);
  auto p = NewProvider(roler, &now);
  ASSERT_FALSE(p->Retrieve().err);
  EXPECT_FALSE(p->IsExpired());
}

TEST(AssumeRoleProvider, ServiceErrorPassesThrough) {
  auto roler = std::make_shared<FakeRoler>();
  roler->err = kvo::kvoerr::New("AccessDenied", "no");
  commons::testkit::FakeClock now(kNow);
  auto got = NewProvider(roler, &now)->Retrieve();
  // The error must be the very one the client returned.
  EXPECT_EQ(got.err, roler->err);
}

// Sets the token-service client maker for one test, as a program's start-up
// would, and takes it away again.
class WithMaker {
 public:
  explicit WithMaker(ClientMaker make) { SetClientMaker(std::move(make)); }
  // Clearing the maker on scope exit lets the next test start without one.
  ~WithMaker() { SetClientMaker(nullptr); }
};

ClientMaker TokenServiceClient() {
  // Builds the real token-service client from the configuration provider it is handed.
  return [](kvo::client::ConfigProvider& p) { return tkr::New(p); };
}

// Through the real client: a successful reply that lacks the session token
// fails the cache's Get instead of handing out half credentials.
TEST(NewCredentials, AgainstAStandIn) {
  WithMaker maker(TokenServiceClient());
  StandIn svc;
  const std::string full =
      kvo::qovmetadata::testing::AssumeRoleReply("AK", "SK", "ST", "2099-01-01T00:00:00Z");
  const char* partial =
      "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>AK</AccessKeyId>"
      "<SecretAccessKey>SK</SecretAccessKey><Expiration>2099-01-01T00:00:00Z</Expiration>"
      "</Credentials></AssumeRoleResult></AssumeRoleResponse>";
  // Both replies are for "/" and are given out in turn, first the partial one and then the full
  // one, as the two Gets below show.
  svc.On("/", {200, partial});
  svc.On("/", {200, full});
  kvo::qovmetadata::testing::SessionAt session(svc.URL());
  auto creds = NewCredentials(session, "krn:kvo:iam::123456789012:role/ops",
                              {[](AssumeRoleProvider& p) { p.RoleSessionName = "gateway"; }});
  // The partial reply has no SessionToken, so the first Get fails. Nothing is cached, and the
  // second Get asks the service again.
  auto first = creds->Get();
  ASSERT_TRUE(first.err);
  EXPECT_EQ(kvo::kvoerr::CodeOf(first.err), "InvalidAssumeRoleResponse");
  auto second = creds->Get();
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.value.SessionToken, "ST");
  auto seen = svc.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // The second request carries the default duration and the session name set by the option.
  EXPECT_NE(seen[1].body.find("DurationSeconds=900"), std::string::npos);
  EXPECT_NE(seen[1].body.find("RoleSessionName=gateway"), std::string::npos);
}

// The maker is handed the configuration provider NewCredentials was given,
// and its client is the one the provider calls.
TEST(NewCredentials, ClientFromTheMaker) {
  auto roler = std::make_shared<FakeRoler>();
  kvo::client::ConfigProvider* given = nullptr;
  WithMaker maker([&](kvo::client::ConfigProvider& p) {
    given = &p;
    return roler;
  });
  // This address is never contacted, because the maker hands back the fake.
  kvo::qovmetadata::testing::SessionAt session("http://127.0.0.1:1");
  auto creds = NewCredentials(session, "krn:kvo:iam::123456789012:role/ops");
  // The maker must receive the very provider object that NewCredentials was given.
  EXPECT_EQ(given, &session);
  auto got = creds->Get();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value.AccessKeyID, "AK");
  ASSERT_EQ(roler->inputs.size(), 1u);
  EXPECT_EQ(roler->inputs[0]->RoleKrn, "krn:kvo:iam::123456789012:role/ops");
}

// A program that set no maker gets credentials that fail to retrieve, by a
// code of their own, instead of a crash.
TEST(NewCredentials, WithoutAMakerRetrievalFails) {
  // Clears any maker left behind by another test.
  SetClientMaker(nullptr);
  kvo::qovmetadata::testing::SessionAt session("http://127.0.0.1:1");
  bool asked = false;
  auto creds =
      NewCredentials(session, "krn:kvo:iam::123456789012:role/ops", {[&](AssumeRoleProvider& p) {
                       p.SerialNumber = "krn:mfa/device";
                       p.TokenProvider = [&] {
                         asked = true;
                         return commons::errors::Result<std::string>{"123456", {}};
                       };
                     }});
  auto got = creds->Get();
  ASSERT_TRUE(got.err);
  EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "TokenServiceClientNotSet");
  // The missing-client check runs before the MFA branch, so TokenProvider is never called.
  EXPECT_FALSE(asked) << "nothing is asked for a call that cannot be made";
}

}  // namespace
}  // namespace kvo::credentials::tkrcreds
