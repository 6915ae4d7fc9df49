/*
 * Tests the token service client end to end against a local scripted HTTP server: AssumeRoleInput
 * validation, which operations keep a Sign handler, the signed form-encoded POST and its decoded
 * reply, error and odd replies, and the Timeout and kMaxReplyBytes bounds. Every client is made
 * with New over Provider, which supplies static credentials, region-1, a no-op SleepDelay and the
 * server's URL. The server records each request it takes, so tests can count what was sent.
 * Replies registered with On for one path are expected to be served in the order given, and
 * ErrorsAndOddReplies relies on that across its two calls.
 */
#include "service/tkr/tkr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/qovmetadata/standin.h"

namespace kvo::service::tkr {
namespace {

using kvo::qovmetadata::testing::StandIn;

// A granted AssumeRole and a refusal.
const std::string kGrantedReply = kvo::qovmetadata::testing::AssumeRoleReply(
    "ASIAEXAMPLEEXAMPLE", "secret", "token", "2026-12-12T02:02:03Z");
// An error document without a RequestId, used where only the 403 status and the decoding of the
// error matter.
const std::string kDeniedReply =
    "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
    "</ErrorResponse>";

// Stands in for the session: configuration, core handlers and the endpoint.
class Provider final : public kvo::client::ConfigProvider {
 public:
  explicit Provider(std::string endpoint) : endpoint_(std::move(endpoint)) {}
  // Records the service name it is asked for, so a test can check that New looks up its
  // configuration under "tkr"; the span of extra configs is ignored. The no-op SleepDelay means a
  // retry delay costs no time in the tests.
  kvo::client::Config ClientConfig(const std::string& service,
                                   std::span<const kvo::Config* const>) override {
    asked = service;
    auto cfg = std::make_shared<kvo::Config>();
    cfg->Credentials = kvo::credentials::NewStaticCredentials("AKID", "SECRET", "");
    cfg->Region = "region-1";
    cfg->SleepDelay = [](std::chrono::nanoseconds) {};
    return {cfg, kvo::qovmetadata::testing::CoreHandlers(), endpoint_, "", ""};
  }
  std::string asked;

 private:
  std::string endpoint_;
};

// Flattens an ErrInvalidParams into "Code Message" lines, in the order Errs gives them. Any other
// error, or no error, yields an empty list, so an empty result alone does not prove the call
// succeeded.
std::vector<std::string> Items(const commons::errors::Error& err) {
  std::vector<std::string> out;
  const auto* p = err.As<kvo::request::ErrInvalidParams>();
  if (!p) return out;
  for (const auto& item : p->Errs()) out.push_back(item->Code() + " " + item->Message());
  return out;
}

TEST(AssumeRoleInput, Validate) {
  struct Case {
    const char* name;
    std::function<void(AssumeRoleInput&)> fill;
    std::vector<std::string> items;
  };
  // The smallest input that passes: a RoleKrn of exactly 20 bytes, its minimum length, and a
  // two-byte session name.
  auto valid = [](AssumeRoleInput& in) {
    in.RoleKrn = std::string(20, 'k');
    in.RoleSessionName = "ok";
  };
  // Items are listed in the order Validate reports them, which here is alphabetical by field name;
  // "everything short" trips every per-field minimum at once.
  const std::vector<Case> cases = {
      {"empty",
       [](AssumeRoleInput&) {},
       {"ParamRequiredError missing required field, AssumeRoleInput.RoleKrn.",
        "ParamRequiredError missing required field, AssumeRoleInput.RoleSessionName."}},
      {"valid", valid, {}},
      {"duration 899",
       [&](AssumeRoleInput& in) {
         valid(in);
         // 899 is one below the 900-second minimum; the next case shows that 900 itself is
         // accepted.
         in.DurationSeconds = 899;
       },
       {"ParamMinValueError minimum field value of 900, AssumeRoleInput.DurationSeconds."}},
      {"duration 900",
       [&](AssumeRoleInput& in) {
         valid(in);
         in.DurationSeconds = 900;
       },
       {}},
      {"role 19 bytes",
       [](AssumeRoleInput& in) {
         in.RoleKrn = std::string(19, 'k');
         in.RoleSessionName = "ok";
       },
       {"ParamMinLenError minimum field size of 20, AssumeRoleInput.RoleKrn."}},
      {"empty policy",
       [&](AssumeRoleInput& in) {
         valid(in);
         // A Policy that is set but empty fails its one-byte minimum, while the "valid" case never
         // sets Policy and passes, so Validate tells unset apart from empty.
         in.Policy = "";
       },
       {"ParamMinLenError minimum field size of 1, AssumeRoleInput.Policy."}},
      {"everything short",
       [](AssumeRoleInput& in) {
         in.DurationSeconds = 1;
         in.ExternalId = "x";
         in.Policy = "";
         in.RoleKrn = "r";
         in.RoleSessionName = "s";
         in.SerialNumber = "n";
         in.TokenCode = "c";
       },
       {"ParamMinValueError minimum field value of 900, AssumeRoleInput.DurationSeconds.",
        "ParamMinLenError minimum field size of 2, AssumeRoleInput.ExternalId.",
        "ParamMinLenError minimum field size of 1, AssumeRoleInput.Policy.",
        "ParamMinLenError minimum field size of 20, AssumeRoleInput.RoleKrn.",
        "ParamMinLenError minimum field size of 2, AssumeRoleInput.RoleSessionName.",
        "ParamMinLenError minimum field size of 9, AssumeRoleInput.SerialNumber.",
        "ParamMinLenError minimum field size of 6, AssumeRoleInput.TokenCode."}},
  };
  for (const auto& c : cases) {
    AssumeRoleInput in;
    c.fill(in);
    auto err = in.Validate();
    // An error must come back exactly when items are expected; Items cannot show this alone,
    // because it returns nothing for errors of other types.
    EXPECT_EQ(static_cast<bool>(err), !c.items.empty()) << c.name;
    EXPECT_EQ(Items(err), c.items) << c.name;
  }
}

TEST(TKR, FederationOperationsGoUnsigned) {
  Provider p("https://tkr.example.test");
  auto svc = New(p);
  EXPECT_EQ(p.asked, "tkr");
  // AssumeRole comes last and is the only operation expected to keep signing; the two federation
  // operations must be left with an empty Sign list.
  for (const char* name : {"AssumeRoleWithSAML", "AssumeRoleWithWebIdentity", "AssumeRole"}) {
    auto op = std::make_shared<kvo::request::Operation>();
    op->Name = name;
    auto r = svc->newRequest(op, nullptr, nullptr);
    bool unsigned_ = std::string(name) != "AssumeRole";
    EXPECT_EQ(r->Handlers.Sign.Len() == 0, unsigned_) << name;
  }
  // A null input still yields a request and a non-null output record, and that request's Sign list
  // ends with the v4 signer.
  auto [req, out] = svc->AssumeRoleRequest(nullptr);
  auto names = req->Handlers.Sign.Names();
  EXPECT_EQ(names.back(), "v4.SignRequestHandler");
  // Because customizeRequest edits only the request's copy, clearing a federation request's Sign
  // list cannot strip signing from requests built later.
  EXPECT_EQ(svc->Client->Handlers.Sign.Len(), 2);  // the client's lists are untouched
  EXPECT_TRUE(out);
}

TEST(TKR, AssumeRoleOverTheWire) {
  StandIn svc;
  // One success reply carrying a request id header; the decoded output is checked below against
  // its Credentials, AssumedRoleUser and PackedPolicySize.
  svc.On("/", {200,
               R"(<AssumeRoleResponse xmlns="https://tkr.example.test/doc/2011-06-15/">
  <AssumeRoleResult>
    <AssumedRoleUser><Krn>krn:kvo:tkr::1:assumed-role/r/s</Krn><AssumedRoleId>ID:s</AssumedRoleId></AssumedRoleUser>
    <Credentials>
      <AccessKeyId>ASIAEXAMPLEEXAMPLE</AccessKeyId>
      <SecretAccessKey>secret</SecretAccessKey>
      <SessionToken>token</SessionToken>
      <Expiration>2026-12-12T02:02:03Z</Expiration>
    </Credentials>
    <PackedPolicySize>6</PackedPolicySize>
  </AssumeRoleResult>
  <ResponseMetadata><RequestId>req-1</RequestId></ResponseMetadata>
</AssumeRoleResponse>)",
               {{"X-Uvqn-Requestid", "req-1"}}});
  Provider p(svc.URL());
  auto client = New(p);
  auto in = std::make_shared<AssumeRoleInput>();
  in->RoleKrn = "krn:kvo:iam::123456789012:role/ops";
  // The colons and slash in RoleKrn and the space in the session name test the form encoding: the
  // expected body has %3A, %2F and '+'.
  in->RoleSessionName = "ops agent";
  auto got = client->AssumeRole(in);
  ASSERT_FALSE(got.err) << got.err.Text();
  ASSERT_TRUE(got.value->Credentials);
  EXPECT_EQ(got.value->Credentials->AccessKeyId, "ASIAEXAMPLEEXAMPLE");
  EXPECT_EQ(got.value->Credentials->SessionToken, "token");
  EXPECT_EQ(got.value->Credentials->Expiration,
            record::Timestamp(std::chrono::seconds(1797040923)));
  EXPECT_EQ(got.value->AssumedRoleUser->AssumedRoleId, "ID:s");
  EXPECT_EQ(got.value->PackedPolicySize, 6);

  auto seen = svc.Requests();
  // Exactly one request was sent: a 200 reply is not retried.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/x-www-form-urlencoded; charset=utf-8");
  // Parameters are sorted by name, and Version carries ServiceAPIVersion.
  EXPECT_EQ(seen[0].body,
            "Action=AssumeRole&RoleKrn=krn%3Akvo%3Aiam%3A%3A123456789012%3Arole%2Fops"
            "&RoleSessionName=ops+agent&Version=2011-06-15");
  // The request is signed with Provider's static key AKID, and its credential scope names region-1
  // and the tkr signing name.
  EXPECT_TRUE(seen[0].Header("Authorization").starts_with("KVO4-HMAC-SHA256 Credential=AKID/"));
  EXPECT_NE(seen[0].Header("Authorization").find("/region-1/tkr/kvo4_request, SignedHeaders="),
            std::string::npos);
}

TEST(TKR, ErrorsAndOddReplies) {
  StandIn svc;
  // Registered before the 200 reply, so the first call is denied and the second gets the unrelated
  // document.
  svc.On("/", {403,
               "<ErrorResponse><Error><Code>AccessDenied</Code><Message>no</Message></Error>"
               "<RequestId>R</RequestId></ErrorResponse>"});
  svc.On("/", {200, "<Other><Unrelated>1</Unrelated></Other>"});
  Provider p(svc.URL());
  auto client = New(p);
  auto in = std::make_shared<AssumeRoleInput>();
  in->RoleKrn = std::string(20, 'k');
  in->RoleSessionName = "ok";

  auto denied = client->AssumeRole(in);
  ASSERT_TRUE(denied.err);
  // The 403 surfaces as a RequestFailure that carries the document's Code and RequestId together
  // with the HTTP status.
  const auto* f = denied.err.As<kvo::kvoerr::RequestFailure>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code(), "AccessDenied");
  EXPECT_EQ(f->StatusCode(), 403);
  EXPECT_EQ(f->RequestID(), "R");

  // A 200 reply with no AssumeRoleResult is not an error: the output simply has no Credentials, so
  // callers must check for them.
  auto odd = client->AssumeRole(in);
  EXPECT_FALSE(odd.err);
  EXPECT_FALSE(odd.value->Credentials);

  // A null input is refused as InvalidParameter before anything goes out, which the count of two
  // sent requests confirms.
  auto invalid = client->AssumeRole(nullptr);
  ASSERT_TRUE(invalid.err);
  EXPECT_EQ(kvo::kvoerr::CodeOf(invalid.err), "InvalidParameter");
  EXPECT_EQ(svc.Requests().size(), 2u);  // nothing sent for the invalid input
}

// The credentials cache waits on AssumeRole under its lock: a token service
// that takes the request and never answers ends the call within the bound.
TEST(TKR, StalledServiceEndsWithinTheBound) {
  using namespace std::chrono_literals;
  // Declared first, gone last: if the call hangs, the stand-in's end lets it return.
  std::future<commons::errors::Result<std::shared_ptr<AssumeRoleOutput>>> done;
  StandIn svc;
  // The server takes the request and never answers, so only Timeout can end the call.
  svc.On("/", StandIn::Reply::Hang());
  Provider p(svc.URL());
  auto client = New(p);
  EXPECT_EQ(client->Timeout, DefaultTimeout);
  // Shortened from DefaultTimeout so the test runs quickly; the call must still last at least
  // 300ms and end well inside the 10s wait.
  client->Timeout = 300ms;
  auto in = std::make_shared<AssumeRoleInput>();
  in->RoleKrn = std::string(20, 'k');
  in->RoleSessionName = "ok";

  const auto t0 = std::chrono::steady_clock::now();
  // Run on another thread so that a hang fails the wait_for assertion instead of blocking the
  // whole test run.
  done = std::async(std::launch::async, [&] { return client->AssumeRole(in); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "AssumeRole did not return";
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  auto got = done.get();
  ASSERT_TRUE(got.err);
  // Reaching the bound shows up as RequestCanceled, not as a network error.
  EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "RequestCanceled") << got.err.Text();
  // On a loaded machine the bound may pass before the request is out.
  EXPECT_LE(svc.Requests().size(), 1u) << "a canceled request is not tried again";
}

// The same minimal valid input as the "valid" case of the validation table.
std::shared_ptr<AssumeRoleInput> ValidInput() {
  auto in = std::make_shared<AssumeRoleInput>();
  in->RoleKrn = std::string(20, 'k');
  in->RoleSessionName = "ok";
  return in;
}

// A reply larger than AssumeRole can return fails at its cap, before it is
// read whole or decoded.
TEST(TKR, RepliesPastTheCapFail) {
  using kvo::qovmetadata::testing::Padded;
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool tooLarge;
  };
  // Padded grows a granted reply to exactly the given size. At kMaxReplyBytes the reply is
  // decoded; one byte more fails as a RequestError whose cause reports the limit.
  const Case cases[] = {
      {"success at the cap", 200, Padded(kGrantedReply, kMaxReplyBytes), false},
      {"success past the cap", 200, Padded(kGrantedReply, kMaxReplyBytes + 1), true},
  };
  for (const Case& c : cases) {
    StandIn svc;
    svc.On("/", {c.status, c.body});
    Provider p(svc.URL());
    auto got = New(p)->AssumeRole(ValidInput());
    if (!c.tooLarge) {
      ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
      ASSERT_TRUE(got.value->Credentials) << c.name;
      EXPECT_EQ(got.value->Credentials->SessionToken, "token") << c.name;
      continue;
    }
    ASSERT_TRUE(got.err) << c.name;
    EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "RequestError") << c.name << ": " << got.err.Text();
    const auto* tooLarge = kvo::qovmetadata::testing::BodyTooLarge(got.err);
    ASSERT_NE(tooLarge, nullptr) << c.name << ": " << got.err.Text();
    EXPECT_EQ(tooLarge->Limit(), kMaxReplyBytes) << c.name;
    // Nothing is decoded from an oversized reply, so the output record stays empty.
    EXPECT_FALSE(got.value->Credentials) << c.name;
  }
}

// Decoding is part of the call's bound: a reply decoded only after the bound
// passed is not taken, an error reply no more than a success.
TEST(TKR, DecodingCountsInsideTheBound) {
  using namespace std::chrono_literals;
  // Both a success and an error reply are used, since each goes through decoding and both must be
  // cut off by the bound.
  const std::pair<int, std::string> replies[] = {{200, kGrantedReply}, {403, kDeniedReply}};
  for (const auto& [status, body] : replies) {
    StandIn svc;
    svc.On("/", {status, body});
    Provider p(svc.URL());
    auto client = New(p);
    // Long enough for the reply to arrive on a loaded machine: the bound
    // is to pass while it is decoded.
    client->Timeout = 2s;
    // Adds a decode step to the client's handlers that waits until the call's context ends, and
    // counts its runs. A count of exactly one shows that the reply arrived and that decoding, not
    // the send, ran into the bound.
    auto decoding = kvo::qovmetadata::testing::DecodeUntilTheContextEnds(client->Client->Handlers);
    auto got = client->AssumeRole(ValidInput());
    ASSERT_EQ(decoding->load(), 1) << status << ": " << got.err.Text();
    ASSERT_TRUE(got.err) << status;
    EXPECT_EQ(kvo::kvoerr::CodeOf(got.err), "RequestCanceled") << status << ": " << got.err.Text();
    // Only one request is sent, because a canceled call is not tried again.
    EXPECT_EQ(svc.Requests().size(), 1u) << status;
  }
}

}  // namespace
}  // namespace kvo::service::tkr
