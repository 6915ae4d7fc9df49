/*
 * Tests the signing context against frozen golden canonical strings and signatures, and checks its
 * rules one at a time. These rules are canonical paths, merging of header names that differ in
 * case, body digest choices, space stripping, removal of presign parameters, re-signing through
 * the Signer, and session-token redaction in debug output. MakeCtx fills a context from a request
 * with a fixed time, region and credentials, so only the service and expiry vary between tests.
 */
#include "kvo/signer/v4/signing_ctx.h"

#include <gtest/gtest.h>

#include <chrono>

#include "commons/http/message.h"
#include "kvo/credentials/credentials.h"
#include "kvo/signer/v4/test_vectors.h"
#include "kvo/signer/v4/v4.h"

namespace kvo::signer::v4 {
namespace {

using namespace std::chrono_literals;

using test_vectors::kSecret;
using test_vectors::kTime;

using commons::http::HTTPRequest;

commons::http::URL URLOf(std::string_view text) {
  auto u = commons::http::ParseURL(text);
  EXPECT_FALSE(u.err) << text;
  return u.value;
}

signingCtx MakeCtx(HTTPRequest& req, std::string service, std::chrono::nanoseconds expire = 0ns) {
  signingCtx ctx;
  ctx.ServiceName = std::move(service);
  ctx.Region = "region-1";
  ctx.Request = &req;
  // Query starts from the URL's own query, and the values of each key are sorted so their order is
  // fixed.
  ctx.Query = commons::http::ParseQuery(req.url.rawQuery);
  for (auto& [k, v] : ctx.Query) std::sort(v.begin(), v.end());
  ctx.Time = kTime;
  ctx.ExpireTime = expire;
  // A non-zero expiry such as 90s makes the context presigned; the default of 0ns signs through
  // headers.
  ctx.isPresign = expire != 0ns;
  // tarnbox signs the path as written, while the other services escape it once more.
  ctx.DisableURIPathEscaping = ctx.ServiceName == "tarnbox";
  // The token holds "+" and "/", so its escaped query form differs from the raw one.
  ctx.credValues = {"AKIDEXAMPLE", kSecret, "tok+en/1", "test"};
  return ctx;
}

// Golden values computed outside this code base (Python's hmac and hashlib
// over canonical requests written out by hand) and frozen here.
TEST(SigningCtx, PlainRequestGolden) {
  HTTPRequest req;
  req.method = "POST";
  // The repeated a, the "+" blank and the escaped "%2B" check that the canonical query sorts its
  // values and tells a blank from a plus.
  req.url = URLOf("https://tkr.example.test/?b=2&a=3&a=1&c=a+b%2Bc~");
  req.header.Set("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
  req.header.Set("Content-Length", "36");
  // Extra spaces inside and around the value collapse to single spaces in the canonical line.
  req.header.Set("X-Foo", "  x   y  ");
  // User-Agent and the trace header are in the excluded table, so neither shows in the signed list
  // below.
  req.header.Set("User-Agent", "agent/1.0");
  req.header.Set("X-Uvqn-Trace-Id", "trace");
  commons::http::BytesReader body("Action=AssumeRole&Version=2011-06-15");
  signingCtx ctx = MakeCtx(req, "tkr");
  ctx.Body = &body;
  // This is called before build so that the token header exists when the canonical headers are
  // gathered.
  ctx.assignUvqQueryValues();
  ctx.build(false);

  // The body is hashed because no digest was preset and tkr is neither tarnbox nor quillmere.
  EXPECT_EQ(ctx.bodyDigest, "8c5a2f96788492c37e55f1e4f0fea8f59ed4791621dd61b248f8788f7b05d9e4");
  EXPECT_EQ(ctx.canonicalString,
            "POST\n/\na=1&a=3&b=2&c=a%20b%2Bc~\n"
            "content-length:36\n"
            "content-type:application/x-www-form-urlencoded; charset=utf-8\n"
            "host:tkr.example.test\nx-foo: x y\nx-uvq-date:20170704T091503Z\n"
            "x-uvq-security-token:tok+en/1\n\n"
            "content-length;content-type;host;x-foo;x-uvq-date;x-uvq-security-token\n"
            "8c5a2f96788492c37e55f1e4f0fea8f59ed4791621dd61b248f8788f7b05d9e4");
  EXPECT_EQ(ctx.signature, "5345a5aba1a924e866b28127bcdc7d0a474ae520c8ff6b5db40975b1f35badec");
  EXPECT_EQ(req.header.Get("Authorization"),
            "KVO4-HMAC-SHA256 Credential=AKIDEXAMPLE/20170704/region-1/tkr/kvo4_request, "
            "SignedHeaders=content-length;content-type;host;x-foo;x-uvq-date;x-uvq-security-token, "
            "Signature=5345a5aba1a924e866b28127bcdc7d0a474ae520c8ff6b5db40975b1f35badec");
  // The URL now carries the canonical query, with %20 for the blank.
  EXPECT_EQ(req.url.String(), "https://tkr.example.test/?a=1&a=3&b=2&c=a%20b%2Bc~");
  EXPECT_EQ(req.header.Get("X-Uvq-Date"), "20170704T091503Z");
  EXPECT_EQ(req.header.Get("X-Uvq-Content-Sha256"), "");  // only for the storage services
}

TEST(SigningCtx, PresignedGolden) {
  HTTPRequest req;
  // The escaped space stays "%20" in the signed URL.
  req.url = URLOf("https://bucket.example.test/a%20b?x=1");
  req.header.Set("Content-Type", "text/plain");
  req.header.Set("X-Foo", "f");
  // This header matches the hoistable table, so it appears in the query and not in the signed
  // headers.
  req.header.Set("X-Uvq-Foo", "bar");
  req.header.Set("X-Uvq-Meta-Foo", "m");
  // Meta and Acl headers are in mustSign, so they stay signed headers instead of being hoisted.
  req.header.Set("X-Uvq-Acl", "private");
  signingCtx ctx = MakeCtx(req, "tarnbox", 90s);
  ctx.assignUvqQueryValues();
  ctx.build(false);

  // A presigned tarnbox request gets the unsigned marker even though unsignedPayload is not set.
  EXPECT_EQ(ctx.bodyDigest, "UNSIGNED-PAYLOAD");
  EXPECT_EQ(ctx.signedHeaders, "content-type;host;x-foo;x-uvq-acl;x-uvq-meta-foo");
  EXPECT_EQ(ctx.signature, "17e5550b6404cf8b2a3b7e11db6af7b801bfb2fb3b7d9ef30c37f1cafd58a647");
  // Parameters appear in key byte order, with the signature last because build appends it after
  // encoding.
  EXPECT_EQ(req.url.String(),
            "https://bucket.example.test/a%20b?X-Uvq-Algorithm=KVO4-HMAC-SHA256"
            "&X-Uvq-Credential=AKIDEXAMPLE%2F20170704%2Fregion-1%2Ftarnbox%2Fkvo4_request"
            "&X-Uvq-Date=20170704T091503Z&X-Uvq-Expires=90&X-Uvq-Foo=bar"
            "&X-Uvq-Security-Token=tok%2Ben%2F1"
            "&X-Uvq-SignedHeaders=content-type%3Bhost%3Bx-foo%3Bx-uvq-acl%3Bx-uvq-meta-foo&x=1"
            "&X-Uvq-Signature=17e5550b6404cf8b2a3b7e11db6af7b801bfb2fb3b7d9ef30c37f1cafd58a647");
  // Hoisted headers stay on the request; they only leave the signature.
  EXPECT_EQ(req.header.Get("X-Uvq-Foo"), "bar");
  EXPECT_EQ(req.header.Get("Authorization"), "");
}

TEST(SigningCtx, ExpiryInWholeSeconds) {
  HTTPRequest req;
  req.url = URLOf("https://h.example.test/");
  signingCtx ctx = MakeCtx(req, "svc", 1500ms);
  ctx.build(false);
  EXPECT_EQ(ctx.Query["X-Uvq-Expires"], std::vector<std::string>{"1"});
}

TEST(SigningCtx, CanonicalPath) {
  struct Case {
    const char* url;
    std::string service;
    const char* path;
  };
  for (const Case& c : std::vector<Case>{
           {"https://h/a%20b", "svc", "/a%2520b"},
           {"https://h/a%20b", "tarnbox", "/a%20b"},
           {"https://h", "svc", "/"},
           {"https://h/x/y~z", "svc", "/x/y~z"},
           {"https:/"
            "/h/ab?",
            "svc", "/ab"},
       }) {
    HTTPRequest req;
    req.url = URLOf(c.url);
    signingCtx ctx = MakeCtx(req, c.service);
    ctx.credValues.SessionToken.clear();
    ctx.build(false);
    // Compares the first two lines, method and path; searching from 4 skips the newline after
    // "GET".
    EXPECT_EQ(ctx.canonicalString.substr(0, ctx.canonicalString.find('\n', 4)),
              std::string("GET\n") + c.path)
        << c.url << " " << c.service;
  }
  commons::http::URL opaque = URLOf("https://h");
  // The opaque form replaces the parsed path, and its first three slash-separated pieces are
  // dropped.
  opaque.opaque = "//h/p%20q/r";
  EXPECT_EQ(getURIPath(opaque), "/p%20q/r");
  opaque.opaque = "//h";
  EXPECT_EQ(getURIPath(opaque), "/");
}

TEST(SigningCtx, HeadersOfBothCasesSignedOnceWithValuesOfBoth) {
  HTTPRequest req;
  req.url = URLOf("https://h.example.test:8443/");
  // The override decides the host line, over both the URL and the Host header set below.
  req.host = "override.example.test";
  req.header.Set("X-Foo", "a");
  req.header.Set("Host", "ignored.example.test");
  signingCtx ctx = MakeCtx(req, "svc");
  ctx.credValues.SessionToken.clear();
  // buildTime alone supplies the X-Uvq-Date header, which the canonical headers then include.
  ctx.buildTime();
  // A header map folds such names into one; entries given otherwise may not.
  HeaderEntries header = req.header.All();
  // This lower-case duplicate of X-Foo must be merged with it into one signed name.
  header.push_back({"x-foo", {"b"}});
  ctx.buildCanonicalHeaders(excludedHeaders(), header);
  EXPECT_EQ(ctx.signedHeaders, "host;x-foo;x-uvq-date");
  EXPECT_EQ(ctx.canonicalHeaders,
            "host:override.example.test\nx-foo:a,b\nx-uvq-date:20170704T091503Z");
  ASSERT_TRUE(ctx.SignedHeaderVals);
  EXPECT_EQ(ctx.SignedHeaderVals->at("x-foo"), (std::vector<std::string>{"a", "b"}));
}

TEST(SigningCtx, BodyDigestRules) {
  struct Case {
    std::string service;
    std::optional<std::string> preset;
    std::optional<std::string> body;
    bool unsignedPayload;
    std::string digest;
    bool header;
  };
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  for (const Case& c : std::vector<Case>{
           {"svc", std::nullopt, std::nullopt, false, std::string(emptyStringSHA256), false},
           {"svc", std::nullopt, "abc", false, abc, false},
           {"svc", "preset", "abc", false, "preset", true},
           {"svc", std::nullopt, "abc", true, "UNSIGNED-PAYLOAD", true},
           {"tarnbox", std::nullopt, "abc", false, abc, true},
           {"quillmere", std::nullopt, std::nullopt, false, std::string(emptyStringSHA256), true},
       }) {
    HTTPRequest req;
    req.url = URLOf("https://h/");
    if (c.preset) req.header.Set("X-Uvq-Content-Sha256", *c.preset);
    signingCtx ctx = MakeCtx(req, c.service);
    commons::http::BytesReader body(c.body.value_or(""));
    if (c.body) ctx.Body = &body;
    ctx.unsignedPayload = c.unsignedPayload;
    ctx.build(false);
    EXPECT_EQ(ctx.bodyDigest, c.digest) << c.service;
    EXPECT_EQ(req.header.Get("X-Uvq-Content-Sha256"), c.header ? c.digest : "") << c.service;
    // The digest is always the last line of the canonical string.
    EXPECT_EQ(ctx.canonicalString.ends_with("\n" + c.digest), true) << c.service;
  }
}

TEST(SigningCtx, StripExcessSpaces) {
  // The trailing U+00A0, encoded as two bytes, and the leading tab are both trimmed as Unicode
  // spaces.
  EXPECT_EQ(stripExcessSpaces({"x-foo:  x   y  ", "\t a  b\xC2\xA0", "none"}),
            (std::vector<std::string>{"x-foo: x y", "a b", "none"}));
}

// Only a non-empty X-Uvq-Signature makes a presigned request signed, and
// the removal takes exactly the seven presign parameters, whatever else the
// query holds.
TEST(SigningCtx, PresignRemovalAndResigning) {
  struct Case {
    std::string param;
    bool signedBy;
  };
  // An empty signature value does not mark the request as signed.
  const Case cases[] = {
      {"X-Uvq-Algorithm=KVO4-HMAC-SHA256", false},
      {"X-Uvq-Credential=AK%2F20170704%2Fregion-1%2Fsvc%2Fkvo4_request", false},
      {"X-Uvq-Date=20170704T091503Z", false},
      {"X-Uvq-Expires=60", false},
      {"X-Uvq-Security-Token=old", false},
      {"X-Uvq-SignedHeaders=host", false},
      {"X-Uvq-Signature=", false},
      {"X-Uvq-Signature=0123abcd", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.param);
    HTTPRequest req;
    // The lower-case x-uvq-signature is a different key: it neither marks the request signed nor
    // is removed.
    req.url = URLOf("https://h/p?keep=a+b&" + c.param + "&x-uvq-signature=other");
    signingCtx ctx = MakeCtx(req, "svc", 60s);
    EXPECT_EQ(ctx.isRequestSigned(), c.signedBy);
    ctx.handlePresignRemoval();
    // Removal re-encodes with "+" for blanks, so "keep=a+b" comes back unchanged.
    EXPECT_EQ(req.url.String(), "https://h/p?keep=a+b&x-uvq-signature=other");
    EXPECT_FALSE(ctx.isRequestSigned());
  }

  HTTPRequest plain;
  plain.url = URLOf("https://h/");
  plain.header.Set("Authorization", "KVO4-HMAC-SHA256 old");
  // Without presigning, only a non-empty Authorization header counts.
  EXPECT_TRUE(MakeCtx(plain, "svc").isRequestSigned());
  plain.header.Set("Authorization", "");
  EXPECT_FALSE(MakeCtx(plain, "svc").isRequestSigned());

  // Signed again an hour later, without a session token now, a presigned
  // request comes out as a first signing at that time does.
  const auto later = kTime + 1h;
  // The first signer attaches a session token; the second has none and a clock one hour later.
  auto first = NewSigner(kvo::credentials::NewStaticCredentials("AK", "SK", "tok-1"));
  auto again = NewSigner(kvo::credentials::NewStaticCredentials("AK", "SK", ""),
                         {[&](Signer& s) { s.currentTimeFn = [&] { return later; }; }});
  commons::http::HTTPRequest resigned;
  resigned.url = commons::http::ParseURL("https://h.example.test/p?z=1").value;
  ASSERT_FALSE(first->signWithBody(resigned, nullptr, "svc", "region-1", 60s, kTime).err);
  const std::string before = resigned.url.rawQuery;
  // This re-signing passes the same kTime argument as the first call, yet its result must match a
  // fresh signing at the later time, with no token.
  ASSERT_FALSE(again->signWithBody(resigned, nullptr, "svc", "region-1", 60s, kTime).err);
  commons::http::HTTPRequest fresh;
  fresh.url = commons::http::ParseURL("https://h.example.test/p?z=1").value;
  ASSERT_FALSE(again->signWithBody(fresh, nullptr, "svc", "region-1", 60s, later).err);
  EXPECT_EQ(resigned.url.rawQuery, fresh.url.rawQuery);
  // The result must also differ from the first signing, which shows the old parameters were
  // replaced.
  EXPECT_NE(resigned.url.rawQuery, before);
}

// The debug output must not carry the session token, in the header line of
// the canonical string nor in a presigned URL's query.
TEST(SigningCtx, DebugMessageRedactsSessionToken) {
  // Runs once through headers (0ns) and once presigned (60s).
  for (auto expire : {0ns, std::chrono::nanoseconds(60s)}) {
    HTTPRequest req;
    req.url = URLOf("https://h.example.test/");
    signingCtx ctx = MakeCtx(req, "svc", expire);
    // The blank, "/", "+" and "=" make each escaped form of the token differ from the raw one.
    ctx.credValues.SessionToken = "SECRET token/+=";
    ctx.assignUvqQueryValues();
    ctx.build(false);
    ASSERT_NE(ctx.canonicalString.find("SECRET"), std::string::npos);
    std::string msg = signingDebugMessage(ctx);
    EXPECT_EQ(msg.find("SECRET"), std::string::npos) << msg;
    if (expire == 0ns) {
      EXPECT_NE(msg.find("\nx-uvq-security-token:<redacted>\n"), std::string::npos) << msg;
    } else {
      EXPECT_NE(msg.find("X-Uvq-Security-Token=<redacted>"), std::string::npos) << msg;
      EXPECT_NE(msg.find("\n---[ SIGNED URL ]------------------------------------\nhttps://"),
                std::string::npos);
    }
    EXPECT_TRUE(msg.starts_with("DEBUG: Request Signature:\n---[ CANONICAL STRING  ]---"));
    EXPECT_TRUE(msg.ends_with("\n-----------------------------------------------------"));
    // Every banner line that starts with "\n---" must be 53 characters long.
    size_t pos = 0;
    while ((pos = msg.find("\n---", pos)) != std::string::npos) {
      size_t end = msg.find('\n', pos + 1);
      EXPECT_EQ((end == std::string::npos ? msg.size() : end) - pos - 1, 53u);
      pos = pos + 1;
    }
  }
}

}  // namespace
}  // namespace kvo::signer::v4
