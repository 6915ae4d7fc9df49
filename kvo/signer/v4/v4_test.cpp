#include "kvo/signer/v4/v4.h"

#include <gtest/gtest.h>

#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/request.h"
#include "kvo/signer/v4/test_vectors.h"

namespace kvo::signer::v4 {
namespace {

using namespace std::chrono_literals;

using test_vectors::kSecret;
using test_vectors::kTime;

class Capture final : public kvo::Logger {
 public:
  void Log(const std::vector<std::string>& values) override { entries.push_back(values); }
  std::vector<std::vector<std::string>> entries;
};

std::shared_ptr<kvo::request::Request> NewRequest(
    std::shared_ptr<kvo::credentials::Credentials> creds) {
  kvo::Config cfg;
  cfg.Credentials = std::move(creds);
  cfg.Region = "region-1";
  kvo::client::ClientInfo info;
  info.ServiceName = "tkr";
  info.Endpoint = "https://tkr.example.test";
  auto op = std::make_shared<kvo::request::Operation>();
  op->HTTPMethod = "POST";
  op->HTTPPath = "/";
  auto r = kvo::request::New(cfg, info, {}, nullptr, op, nullptr, nullptr);
  r->Time = kTime;
  return r;
}

// Expected signatures below were derived outside this code base, with
// openssl, from the canonical request written out in each test's comment:
//   k1 = HMAC-SHA256(key "KVO4" + secret, "20170704")
//   k2 = HMAC-SHA256(k1, region); k3 = HMAC-SHA256(k2, service)
//   k4 = HMAC-SHA256(k3, "kvo4_request")
//   signature = hex HMAC-SHA256(k4, "KVO4-HMAC-SHA256\n" + time + "\n" + scope +
//                                   "\n" + hex SHA-256(canonical request))
// each step `openssl dgst -sha256 -mac HMAC -macopt hexkey:<previous key>`.
// The same derivation gives the context's golden signature 5345a5ab...

// The same request as the context's golden case, through the handler: the
// signature must come out the same.
TEST(SignSDKRequest, SignsThroughThePipelineRecord) {
  auto r = NewRequest(kvo::credentials::NewStaticCredentials("AKIDEXAMPLE", kSecret, "tok+en/1"));
  r->HTTPRequest->url.rawQuery = "b=2&a=3&a=1&c=a+b%2Bc~";
  r->SetBufferBody("Action=AssumeRole&Version=2011-06-15");
  r->HTTPRequest->header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  r->HTTPRequest->header.Set("Content-Length", "36");
  r->HTTPRequest->header.Set("X-Foo", "  x   y  ");
  r->HTTPRequest->header.Set("User-Agent", "agent/1.0");
  auto later = kTime + 3s;
  signSDKRequestWithCurrTime(*r, [&] { return later; });

  ASSERT_FALSE(r->Error) << r->Error.Text();
  EXPECT_EQ(r->HTTPRequest->header.Get("Authorization"),
            "KVO4-HMAC-SHA256 Credential=AKIDEXAMPLE/20170704/region-1/tkr/kvo4_request, "
            "SignedHeaders=content-length;content-type;host;x-foo;x-uvq-date;x-uvq-security-token, "
            "Signature=5345a5aba1a924e866b28127bcdc7d0a474ae520c8ff6b5db40975b1f35badec");
  EXPECT_EQ(r->HTTPRequest->url.rawQuery, "a=1&a=3&b=2&c=a%20b%2Bc~");
  EXPECT_EQ(r->HTTPRequest->header.Get("X-Uvq-Security-Token"), "tok+en/1");
  EXPECT_EQ(r->LastSignedAt, later);
  EXPECT_EQ(r->SignedHeaderVals.Get("X-Foo"), "  x   y  ");
  EXPECT_FALSE(r->SignedHeaderVals.Has("User-Agent"));

  // The body is still readable from its start: digesting put it back.
  auto rest = commons::http::ReadAll(*r->HTTPRequest->body);
  EXPECT_EQ(rest.value, "Action=AssumeRole&Version=2011-06-15");
}

TEST(SignSDKRequest, UnsignedCredentialsLeaveTheRequestAlone) {
  auto r = NewRequest(kvo::credentials::UnsignedCredentials());
  r->HTTPRequest->url.rawQuery = "b=2&a=1";
  r->HTTPRequest->header.Set("X-Foo", "1");
  SignSDKRequest(*r);
  EXPECT_FALSE(r->Error);
  EXPECT_EQ(r->HTTPRequest->url.rawQuery, "b=2&a=1");
  EXPECT_EQ(r->HTTPRequest->header.All().size(), 1u);
  EXPECT_TRUE(r->SignedHeaderVals.empty());
  EXPECT_EQ(r->LastSignedAt, Clock::time_point{});
}

TEST(SignSDKRequest, CredentialsFailureIsTheRequestError) {
  auto r = NewRequest(kvo::credentials::NewStaticCredentials("", "", ""));
  SignSDKRequest(*r);
  ASSERT_TRUE(r->Error);
  EXPECT_EQ(kvo::kvoerr::CodeOf(r->Error), "EmptyStaticCreds");
  EXPECT_FALSE(r->HTTPRequest->header.Has("Authorization"));
  EXPECT_EQ(r->LastSignedAt, Clock::time_point{});
}

// Canonical requests (secret SK, region-1, tkr), the second signed at the
// current time, 09:26:03, and still with the first token's header:
//   POST\n/\n\nhost:tkr.example.test\nx-uvq-date:20170704T091503Z\n
//   x-uvq-security-token:token-1\n\nhost;x-uvq-date;x-uvq-security-token\n
//   e3b0c442...b855 (the empty body)
// and the same with x-uvq-date:20170704T092603Z.
TEST(SignSDKRequest, ResigningUsesTheCurrentTimeAndKeepsAnEarlierToken) {
  auto first = kvo::credentials::NewStaticCredentials("AK", "SK", "token-1");
  auto r = NewRequest(first);
  signSDKRequestWithCurrTime(*r, [] { return kTime; });
  ASSERT_FALSE(r->Error);
  EXPECT_EQ(r->HTTPRequest->header.Get("Authorization"),
            "KVO4-HMAC-SHA256 Credential=AK/20170704/region-1/tkr/kvo4_request, "
            "SignedHeaders=host;x-uvq-date;x-uvq-security-token, "
            "Signature=32e572d4a69ba6feaaaf79f5f203e75ec4e788087ea80d62137e458309b1e7b4");

  r->Config.Credentials = kvo::credentials::NewStaticCredentials("AK", "SK", "");
  auto later = kTime + 11min;
  signSDKRequestWithCurrTime(*r, [&] { return later; });
  ASSERT_FALSE(r->Error);
  EXPECT_EQ(r->HTTPRequest->header.Get("X-Uvq-Date"), "20170704T092603Z");
  EXPECT_EQ(r->HTTPRequest->header.Get("Authorization"),
            "KVO4-HMAC-SHA256 Credential=AK/20170704/region-1/tkr/kvo4_request, "
            "SignedHeaders=host;x-uvq-date;x-uvq-security-token, "
            "Signature=3eabb7dd6fb67df1ffa3f32f2940341e804a6101f4b6d104d69be8cfe0c4ae81");
  EXPECT_EQ(r->HTTPRequest->header.Get("X-Uvq-Security-Token"), "token-1");
}

TEST(SignSDKRequest, DebugOutputOnlyWithTheSigningFlagAndWithoutTheToken) {
  struct Case {
    uint64_t level;
    size_t entries;
  };
  for (const Case& c : std::vector<Case>{{0x1001, 1}, {0x100F, 1}, {0x1000, 0}, {0x0001, 0}}) {
    auto r = NewRequest(kvo::credentials::NewStaticCredentials("AK", "SK", "very-secret-token"));
    auto log = std::make_shared<Capture>();
    r->Config.Logger = log;
    r->Config.LogLevel = kvo::LogLevelType{c.level};
    SignSDKRequest(*r);
    ASSERT_FALSE(r->Error);
    ASSERT_EQ(log->entries.size(), c.entries) << c.level;
    if (c.entries) {
      ASSERT_EQ(log->entries[0].size(), 1u);
      const std::string& msg = log->entries[0][0];
      EXPECT_EQ(msg.find("very-secret-token"), std::string::npos) << msg;
      EXPECT_NE(msg.find("x-uvq-security-token:<redacted>"), std::string::npos) << msg;
    }
  }
}

// Signed at the request's own time; canonical request (secret SK, region-1,
// tkr):
//   POST\n/\n\nhost:tkr.example.test\nx-uvq-date:20170704T091503Z\n\n
//   host;x-uvq-date\ne3b0c442...b855 (the empty body)
TEST(SignSDKRequest, NamedHandler) {
  EXPECT_EQ(SignRequestHandler().Name, "v4.SignRequestHandler");
  auto r = NewRequest(kvo::credentials::NewStaticCredentials("AK", "SK", ""));
  SignRequestHandler().Fn(*r);
  ASSERT_FALSE(r->Error) << r->Error.Text();
  EXPECT_EQ(r->HTTPRequest->header.Get("Authorization"),
            "KVO4-HMAC-SHA256 Credential=AK/20170704/region-1/tkr/kvo4_request, "
            "SignedHeaders=host;x-uvq-date, "
            "Signature=fd6fe5c0f94e682110719792960bcffd310cdca2ff5a03b8d4255f4ee6f1faac");
  EXPECT_EQ(r->HTTPRequest->header.Get("X-Uvq-Date"), "20170704T091503Z");
}

TEST(Signer, BodyAttachedUnlessOverwriteDisabled) {
  for (bool disabled : {false, true}) {
    auto signer = NewSigner(kvo::credentials::NewStaticCredentials("AK", "SK", ""),
                            {[&](Signer& s) { s.DisableRequestBodyOverwrite = disabled; }});
    commons::http::HTTPRequest req;
    req.method = "PUT";
    req.url = commons::http::ParseURL("https://h.example.test/?ok=1&bad=%zz&x").value;
    auto body = std::make_shared<commons::http::BytesReader>("abc");
    auto got = signer->signWithBody(req, body, "svc", "region-1", 0ns, kTime);
    ASSERT_FALSE(got.err);
    EXPECT_EQ(req.body == body, !disabled);
    // A pair that does not decode is dropped from the rewritten query.
    EXPECT_EQ(req.url.rawQuery, "ok=1&x=");
  }
}

// Canonical request (secret SK, region-1, svc):
//   GET\n/p\nX-Uvq-Algorithm=KVO4-HMAC-SHA256&X-Uvq-Credential=AK%2F20170704%2F
//   region-1%2Fsvc%2Fkvo4_request&X-Uvq-Date=20170704T091503Z&X-Uvq-Expires=90&
//   X-Uvq-SignedHeaders=host%3Bx-uvq-foo&z=1\nhost:h.example.test\nx-uvq-foo:bar\n\n
//   host;x-uvq-foo\ne3b0c442...b855 (no body)
TEST(Signer, PresignsThroughSignWithBody) {
  auto signer = NewSigner(kvo::credentials::NewStaticCredentials("AK", "SK", ""),
                          {[](Signer& s) { s.DisableHeaderHoisting = true; }});
  commons::http::HTTPRequest req;
  req.url = commons::http::ParseURL("https://h.example.test/p?z=1").value;
  req.header.Set("X-Uvq-Foo", "bar");
  auto got = signer->signWithBody(req, nullptr, "svc", "region-1", 90s, kTime);
  ASSERT_FALSE(got.err);
  // Hoisting disabled: the header stays a signed header, not a parameter.
  EXPECT_EQ(got.value.count("x-uvq-foo"), 1u);
  EXPECT_EQ(req.url.rawQuery,
            "X-Uvq-Algorithm=KVO4-HMAC-SHA256"
            "&X-Uvq-Credential=AK%2F20170704%2Fregion-1%2Fsvc%2Fkvo4_request"
            "&X-Uvq-Date=20170704T091503Z&X-Uvq-Expires=90"
            "&X-Uvq-SignedHeaders=host%3Bx-uvq-foo&z=1"
            "&X-Uvq-Signature=956b1971aaa58d64441dfc7c5e3f65c7d5f85cb6daf56adb7f987a4df326a25c");
  EXPECT_FALSE(req.header.Has("Authorization"));
}

}  // namespace
}  // namespace kvo::signer::v4
