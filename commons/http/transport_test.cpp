/*
 * Tests of URL parsing, the header map, the redirect-following client and the real transport. The
 * redirect tests run HTTPClient over a ScriptedTransport: replies are pushed in order, and
 * Exchanges() then shows each request the client actually sent on each hop. The RealTransport
 * suite runs every test twice, once through the transfer library and once through the direct
 * loopback path. It talks to a LocalStub on loopback, or to a RawServer that writes exact bytes,
 * so framing and cut-off cases can be forced. Failures are checked as a URLError whose Inner()
 * holds the detail type (NetError, CanceledError, BodyTooLargeError, InvalidRequestError,
 * MissingLocationError).
 */
#include "commons/http/transport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "commons/http/raw_server.h"
#include "commons/http/scripted_transport.h"
#include "commons/testkit/scoped_env.h"
#include "commons/testkit/sockets.h"
#include "tools/corestub/testkit.h"

namespace commons::http {
namespace {

using corestub::testkit::LocalStub;
using namespace std::chrono_literals;

TEST(ParseURL, SplitsEveryComponent) {
  struct Case {
    std::string in, scheme, host, path, rawQuery, requestURI, text;
  };
  // Each row gives the input, then the expected scheme, host, decoded path, raw query, request URI
  // and String(). The rows show that the scheme is lowercased ("HTTP" becomes "http") and that an
  // empty path still yields "/" as request URI.
  const Case cases[] = {
      {"https://logs.test/", "https", "logs.test", "/", "", "/", "https://logs.test/"},
      {"http://127.0.0.1:8000/2016-11-01/skylantern/logs", "http", "127.0.0.1:8000",
       "/2016-11-01/skylantern/logs", "", "/2016-11-01/skylantern/logs",
       "http://127.0.0.1:8000/2016-11-01/skylantern/logs"},
      {"HTTP://[::1]:80/a%20b?x=1&y", "http", "[::1]:80", "/a b", "x=1&y", "/a%20b?x=1&y",
       "http://[::1]:80/a%20b?x=1&y"},
      {"https://h.test", "https", "h.test", "", "", "/", "https://h.test"},
      {"/relative/path?q", "", "", "/relative/path", "q", "/relative/path?q", "/relative/path?q"},
      {"http://h.test/a%2Fb", "http", "h.test", "/a/b", "", "/a%2Fb", "http://h.test/a%2Fb"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u.err) << c.in << ": " << u.err.Text();
    EXPECT_EQ(u.value.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.value.host, c.host) << c.in;
    EXPECT_EQ(u.value.path, c.path) << c.in;
    EXPECT_EQ(u.value.rawQuery, c.rawQuery) << c.in;
    EXPECT_EQ(u.value.RequestURI(), c.requestURI) << c.in;
    EXPECT_EQ(u.value.String(), c.text) << c.in;
  }
  // For a bracketed IPv6 host, Hostname() drops the brackets and Port() gives only the digits
  // after the closing bracket.
  auto v6 = ParseURL("http://[::1]:8000/");
  EXPECT_EQ(v6.value.Hostname(), "::1");
  EXPECT_EQ(v6.value.Port(), "8000");
}

// Every message is prefixed by `parse "<input>": `. In the last row the expected text shows the
// newline escaped as \n, not raw.
TEST(ParseURL, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", "parse \"http://[::1\": missing ']' in host"},
      {"://nohost", "parse \"://nohost\": missing protocol scheme"},
      {"http://h.test:8x/", "parse \"http://h.test:8x/\": invalid port \":8x\" after host"},
      {"http://h.test/%zz", "parse \"http://h.test/%zz\": invalid URL escape \"%zz\""},
      {"http://h.test/\n", "parse \"http://h.test/\\n\": invalid control character in URL"},
  };
  for (const auto& [in, want] : cases) {
    auto u = ParseURL(in);
    ASSERT_TRUE(u.err) << in;
    EXPECT_EQ(u.err.Text(), want);
  }
}

// Canonical form uppercases the first letter and each letter after a hyphen, and lowercases the
// rest. A name with a space is left as it is. Lookups canonicalize too, so "x-a" and "X-A" share
// one entry.
TEST(HeaderMap, CanonicalNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"X-UVQ-SECURITY-TOKEN", "X-Uvq-Security-Token"},
      {"x-uvq-invocationid", "X-Uvq-Invocationid"},
      {"with space", "with space"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want);
  HeaderMap h;
  h.Add("x-a", "1");
  h.Add("X-A", "2");
  EXPECT_EQ(h.Get("X-a"), "1");
  // Add appends to the existing entry: both values sit under the one name, in insertion order.
  EXPECT_EQ(*h.Values("x-A"), (std::vector<std::string>{"1", "2"}));
  // Set replaces every value of the name, whatever case it is given in; Del then removes the entry
  // outright.
  h.Set("x-a", "3");
  EXPECT_EQ(*h.Values("X-A"), std::vector<std::string>{"3"});
  h.Del("X-A");
  EXPECT_FALSE(h.Has("x-a"));
}

// A name set as given keeps its spelling on the wire and in the order of
// names, and is still found, replaced and removed whatever the case asked.
TEST(HeaderMap, NamesSetAsGiven) {
  HeaderMap h;
  h.Set("x-uvq-target", "t");
  h.SetAsGiven("X-Uvq-InvocationId", "id-1");
  h.Add("authorization", "a");
  std::vector<std::string> names;
  // Iteration walks names in sorted order ("Authorization" < "X-Uvq-InvocationId" <
  // "X-Uvq-Target"). The name given through SetAsGiven keeps its spelling in that walk.
  for (const auto& [name, values] : h) names.push_back(name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Authorization", "X-Uvq-InvocationId", "X-Uvq-Target"}));
  EXPECT_EQ(h.Get("x-uvq-invocationid"), "id-1");
  EXPECT_EQ(h.Get("X-UVQ-INVOCATIONID"), "id-1");

  // Set and Add through a differently cased name keep the existing entry's spelling and position,
  // at index 1, and only change its values.
  h.Set("x-uvq-invocationid", "id-2");
  h.Add("X-Uvq-Invocationid", "id-3");
  ASSERT_EQ(h.All().size(), 3u);
  EXPECT_EQ(h.All()[1].first, "X-Uvq-InvocationId");
  EXPECT_EQ(h.All()[1].second, (std::vector<std::string>{"id-2", "id-3"}));

  // SetAsGiven on an existing name replaces its spelling as well. Lowercase "x" sorts after
  // uppercase "X" in byte order, so the entry moves to the back.
  h.SetAsGiven("x-uvq-target", "u");
  EXPECT_EQ(h.All().back().first, "x-uvq-target");
  EXPECT_EQ(*h.Values("X-Uvq-Target"), std::vector<std::string>{"u"});
  // Del also matches any casing: after it only Authorization and x-uvq-target remain, hence size
  // 2.
  h.Del("X-UVQ-INVOCATIONID");
  EXPECT_FALSE(h.Has("X-Uvq-InvocationId"));
  EXPECT_EQ(h.All().size(), 2u);

  // A name outside the token set has no canonical form: only its own
  // spelling finds it.
  h.Set("with space", "s");
  EXPECT_TRUE(h.Has("with space"));
  EXPECT_FALSE(h.Has("With Space"));
}

// Appending to a parsed URL gives what parsing the whole text gives, or
// declines.
TEST(ParseURL, AppendPlainPath) {
  struct Case {
    std::string base, more;
    bool appended;
  };
  // Appending is accepted only for text that needs no escaping and starts no query or fragment:
  // ";=,@$&+~" pass, but "%41", a space, "?" and "#" do not. It is also refused when the base has
  // a query, a fragment, or an escaped path like "a%2Fb", whose raw and decoded forms differ.
  const Case cases[] = {
      {"http://127.0.0.1:8000", "/2016-11-01/functions/krn:kvo:tessel:::function:F/work", true},
      {"http://h.test/base", "/a;b=c,d@e$f&g+h~i", true},
      {"http://h.test", "/a%41", false},
      {"http://h.test", "/a b", false},
      {"http://h.test", "/a?q", false},
      {"http://h.test", "/a#f", false},
      {"http://h.test/p?q=1", "/a", false},
      {"http://h.test/p#f", "/a", false},
      {"http://h.test/a%2Fb", "/c", false},
  };
  for (const auto& c : cases) {
    URL u = ParseURL(c.base).value;
    const URL before = u;
    ASSERT_EQ(u.AppendPlainPath(c.more), c.appended) << c.base << " " << c.more;
    // A refused append must leave the URL exactly as it was, so the caller can fall back to
    // building the URL another way.
    if (!c.appended) {
      EXPECT_EQ(u.String(), before.String()) << "unchanged: " << c.base << " " << c.more;
      continue;
    }
    // An accepted append must agree with parsing base and suffix as one string, in path, String()
    // and RequestURI().
    const URL whole = ParseURL(c.base + c.more).value;
    EXPECT_EQ(u.String(), whole.String());
    EXPECT_EQ(u.path, whole.path);
    EXPECT_EQ(u.RequestURI(), whole.RequestURI());
  }
}

// One-header map for the redirect replies below.
HeaderMap Location(const std::string& to) {
  HeaderMap h;
  h.Set("Location", to);
  return h;
}

// Each request carries an Authorization credential and a Content-Type. Tests can then see, per
// hop, which headers a redirect keeps and which it drops.
HTTPRequest Post(const std::string& url, const std::string& body) {
  HTTPRequest req;
  req.method = "POST";
  req.url = ParseURL(url).value;
  req.header.Set("Authorization", "token");
  req.header.Set("Content-Type", "application/json");
  req.body = std::make_shared<BytesReader>(body);
  return req;
}

TEST(Redirects, MethodBodyAndCredentialsPerHop) {
  struct Case {
    std::string name;
    int status;
    std::string location;
    std::string wantMethod, wantURL, wantBody;
    bool wantAuthorization;
  };
  // 302, 303 and 301 turn the POST into a GET without body; 307 and 308 keep method and body.
  // "//c.test/p" takes the scheme https from the first URL. "sibling" resolves against
  // "/dir/start" to "/dir/sibling". Authorization survives only where the host stays a.test.
  const Case cases[] = {
      {"302 same host", 302, "/moved", "GET", "https://a.test/moved", "", true},
      {"303 other host", 303, "https://b.test/x", "GET", "https://b.test/x", "", false},
      {"307 keeps method and body", 307, "https://a.test/again", "POST", "https://a.test/again",
       "payload", true},
      {"308 to another host", 308, "//c.test/p", "POST", "https://c.test/p", "payload", false},
      {"301 relative to the path", 301, "sibling", "GET", "https://a.test/dir/sibling", "", true},
  };
  for (const auto& c : cases) {
    // A fresh transport per case: the redirect reply is consumed by the first exchange and the 200
    // by the second.
    auto transport = std::make_shared<ScriptedTransport>();
    transport->Push(transport->Reply(c.status, "", Location(c.location)));
    transport->Push(transport->Reply(200, "ok"));
    HTTPClient client(transport);
    HTTPRequest req = Post("https://a.test/dir/start", "payload");
    auto got = client.Do(req);
    ASSERT_FALSE(got.err) << c.name << ": " << got.err.Text();
    EXPECT_EQ(got.value->statusCode, 200) << c.name;
    const auto ex = transport->Exchanges();
    ASSERT_EQ(ex.size(), 2u) << c.name;
    EXPECT_EQ(ex[0].body, "payload") << c.name;
    EXPECT_EQ(ex[1].method, c.wantMethod) << c.name;
    EXPECT_EQ(ex[1].url, c.wantURL) << c.name;
    EXPECT_EQ(ex[1].body, c.wantBody) << c.name;
    EXPECT_EQ(ex[1].header.Has("Authorization"), c.wantAuthorization) << c.name;
  }
}

// Credentials go only to the origin they were given for: scheme, host and
// port (an absent port being the scheme's own). Other headers follow.
TEST(Redirects, CredentialsStayWithTheirOrigin) {
  struct Case {
    std::string from;
    std::string location;
    bool wantCredentials;
  };
  const Case cases[] = {
      {"http://localhost:8000/logs", "/elsewhere", true},
      {"http://localhost:8000/logs", "http://localhost:8000/elsewhere", true},
      {"http://localhost:8000/logs", "http://LocalHost:8000/", true},
      {"http://a.test/logs", "http://a.test:80/", true},
      {"https://a.test/logs", "https://a.test:443/", true},
      {"http://a.test:80/logs", "//a.test/", true},
      {"http://localhost:8000/logs", "http://localhost:8001/", false},
      {"http://localhost:8000/logs", "http://localhost/", false},
      {"http://a.test/logs", "http://a.test:8080/", false},
      {"http://localhost:8000/logs", "https://localhost:8000/", false},
      {"http://a.test/logs", "https://a.test/", false},
      {"https://a.test/logs", "http://a.test:443/", false},
      {"http://localhost:8000/logs", "http://127.0.0.1:8000/", false},
      {"http://a.test/logs", "http://b.test/", false},
  };
  for (const auto& c : cases) {
    auto transport = std::make_shared<ScriptedTransport>();
    transport->Push(transport->Reply(307, "", Location(c.location)));
    transport->Push(transport->Reply(200, "ok"));
    HTTPClient client(transport);
    HTTPRequest req = Post(c.from, "{}");
    req.header.Set("X-Uvq-Security-Token", "session");
    req.header.Set("X-Uvq-Target", "Logs_20140328.PutLogEvents");
    auto got = client.Do(req);
    ASSERT_FALSE(got.err) << c.location << ": " << got.err.Text();
    const auto ex = transport->Exchanges();
    ASSERT_EQ(ex.size(), 2u) << c.location;
    const std::string hop = c.from + " -> " + c.location;
    // Get yields "" for an absent header, so Has is checked too, to tell an absent header from an
    // empty value.
    EXPECT_EQ(ex[1].header.Get("Authorization"), c.wantCredentials ? "token" : "") << hop;
    EXPECT_EQ(ex[1].header.Has("Authorization"), c.wantCredentials) << hop;
    EXPECT_EQ(ex[1].header.Has("X-Uvq-Security-Token"), c.wantCredentials) << hop;
    // Non-credential headers and the body follow every hop, whether credentials were dropped or
    // not.
    EXPECT_EQ(ex[1].header.Get("X-Uvq-Target"), "Logs_20140328.PutLogEvents") << hop;
    EXPECT_EQ(ex[1].header.Get("Content-Type"), "application/json") << hop;
    EXPECT_EQ(ex[1].body, "{}") << hop;
  }
}

TEST(Redirects, AtMostTen) {
  // With 10 redirects the 11th exchange gets the 200. With 11, the client sends the first request
  // plus 10 redirected ones, to /hop0 through /hop9. It stops on the reply pointing at /hop10
  // without sending it, so the error names /hop9.
  for (int hops : {10, 11}) {
    auto transport = std::make_shared<ScriptedTransport>();
    for (int i = 0; i < hops; ++i) {
      transport->Push(transport->Reply(302, "", Location("/hop" + std::to_string(i))));
    }
    transport->Push(transport->Reply(200, "ok"));
    HTTPClient client(transport);
    HTTPRequest req;
    req.url = ParseURL("http://a.test/").value;
    auto got = client.Do(req);
    if (hops == 10) {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(got.value->statusCode, 200);
      EXPECT_EQ(transport->Exchanges().size(), 11u);
    } else {
      ASSERT_TRUE(got.err);
      // The request set no method, and the error names the operation Get.
      EXPECT_EQ(got.err.Text(), "Get \"http://a.test/hop9\": stopped after 10 redirects");
      EXPECT_EQ(transport->Exchanges().size(), 11u);
    }
  }
}

TEST(Redirects, OnlyHttpAndHttpsAndALocationIsNeeded) {
  auto transport = std::make_shared<ScriptedTransport>();
  // The ftp target is refused before any second exchange: the error names the ftp URL, and only
  // the first request went out.
  transport->Push(transport->Reply(302, "", Location("ftp://a.test/file")));
  HTTPClient client(transport);
  HTTPRequest req;
  req.url = ParseURL("http://a.test/").value;
  auto got = client.Do(req);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(), "Get \"ftp://a.test/file\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(transport->Exchanges().size(), 1u);

  auto bare = std::make_shared<ScriptedTransport>();
  // A 301 with no headers at all, so no Location to follow.
  bare->Push(bare->Reply(301));
  HTTPClient bareClient(bare);
  auto missing = bareClient.Do(req);
  ASSERT_TRUE(missing.err);
  const auto* u = missing.err.As<URLError>();
  ASSERT_NE(u, nullptr);
  ASSERT_NE(u->Inner().As<MissingLocationError>(), nullptr);
  EXPECT_EQ(u->Inner().As<MissingLocationError>()->StatusCode(), 301);
  EXPECT_EQ(missing.err.Text(), "Get \"http://a.test/\": 301 response missing Location header");
}

// The failure of a GET whose body the peer ended short: a network read.
void ExpectEndedShort(const errors::Result<std::shared_ptr<HTTPResponse>>& got,
                      const std::string& url) {
  // When there is unexpectedly no error, the message shows the status and how many body bytes did
  // arrive.
  ASSERT_TRUE(got.err) << "a " << got.value->statusCode << " with a body of "
                       << ReadAll(*got.value->body).value.size() << " bytes";
  const auto* u = got.err.As<URLError>();
  ASSERT_NE(u, nullptr) << got.err.Text();
  const auto* net = u->Inner().As<NetError>();
  ASSERT_NE(net, nullptr) << got.err.Text();
  EXPECT_EQ(net->Op(), "read");
  // A body that ended before its announced length reads as an unexpected EOF on a network read.
  EXPECT_EQ(got.err.Text(), "Get \"" + url + "\": unexpected EOF");
}

// Real exchanges with a stand-in on loopback, through the transfer library
// (false) or the direct loopback path (true).
class RealTransport : public ::testing::TestWithParam<bool> {
 protected:
  // Builds a request against the stub's base URL, so each test reaches whatever port the stub
  // listens on.
  HTTPRequest To(const std::string& method, const std::string& path) {
    HTTPRequest req;
    req.method = method;
    req.url = ParseURL(stub.BaseUrl() + path).value;
    return req;
  }
  // A call the stand-in's log service takes and records with its headers.
  HTTPRequest LogsCall() {
    HTTPRequest req = To("POST", "/2016-11-01/skylantern/logs");
    req.header.Set("X-Uvq-Target", "Logs_20140328.PutLogEvents");
    req.header.Set("Content-Type", "application/x-uvq-json-1.1");
    return req;
  }
  // The next `times` GETs of /big are answered with 4096 bytes of body.
  void ScriptBigBody(int times) {
    // The times count lets several calls within one test each get the same 4096-byte reply.
    corestub::ScriptedReply s;
    s.method = "GET";
    s.path = "/big";
    s.body = std::string(4096, 'x');
    s.times = times;
    stub->Script(s);
  }
  bool Direct() const { return GetParam(); }
  LocalStub stub;
  // The fixture's client uses only the path choice; every other option keeps its default, such as
  // gzip asked for and the 64 MiB body limit.
  HTTPClient client{NewTransport({.directLoopback = GetParam()})};
};

// Test names get a Library or Direct suffix from the parameter.
INSTANTIATE_TEST_SUITE_P(Paths, RealTransport, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Direct" : "Library"; });

TEST_P(RealTransport, SendsExactlyTheHeadersGiven) {
  HTTPRequest req = To("POST", "/2016-11-01/skylantern/logs");
  req.header.Set("Authorization", "tok");
  req.header.Set("X-Uvq-Target", "Logs_20140328.PutLogEvents");
  req.header.Set("Content-Type", "application/x-uvq-json-1.1");
  req.header.Set("Content-Length", "999");  // the length actually sent wins
  req.body = std::make_shared<BytesReader>("{\"a\":1}");
  auto got = client.Do(req);
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value->statusCode, 200);
  EXPECT_EQ(ReadAll(*got.value->body).value, "{}");
  const auto batches = stub->LogBatches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].body, "{\"a\":1}");
  using corestub::testkit::FindHeader;
  EXPECT_EQ(FindHeader(batches[0].headers, "Authorization"), "tok");
  // The given Content-Length of 999 is replaced by the real length: `{"a":1}` is 7 bytes.
  EXPECT_EQ(FindHeader(batches[0].headers, "Content-Length"), "7");
  // The direct path asks for no encoding, as it cannot decode one.
  if (Direct()) {
    // Only the library path adds gzip, since the direct path cannot decode it.
    EXPECT_FALSE(FindHeader(batches[0].headers, "Accept-Encoding"));
  } else {
    EXPECT_EQ(FindHeader(batches[0].headers, "Accept-Encoding"), "gzip");
  }
  EXPECT_EQ(FindHeader(batches[0].headers, "Host"), stub.BaseUrl().substr(7));
  // Neither Accept nor Expect was given, so neither may appear: the library adds no defaults of
  // its own.
  EXPECT_FALSE(FindHeader(batches[0].headers, "Accept"));
  EXPECT_FALSE(FindHeader(batches[0].headers, "Expect"));
}

TEST_P(RealTransport, AGivenHostIsTheOnlyHostSent) {
  HTTPRequest req = LogsCall();
  // req.host overrides the authority of the URL for the Host header.
  req.host = "logs.test";
  req.body = std::make_shared<BytesReader>("{}");
  auto got = client.Do(req);
  ASSERT_FALSE(got.err) << got.err.Text();
  const auto batches = stub->LogBatches();
  ASSERT_EQ(batches.size(), 1u);
  std::vector<std::string> hosts;
  // All Host entries are collected, so a second Host line would show up here too, and not only a
  // wrong value.
  for (const auto& [name, value] : batches[0].headers) {
    if (name == "Host") hosts.push_back(value);
  }
  EXPECT_EQ(hosts, std::vector<std::string>{"logs.test"});
}

TEST_P(RealTransport, GzipBodiesArriveDecoded) {
  static const char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\x49\x4d\xce\x4f\x49\x4d\x51\xb2\x2a"
      "\x29\x2a\x4d\xad\x05\x00\x99\x3d\xf2\x9d\x10\x00\x00\x00";
  corestub::ScriptedReply s;
  s.method = "GET";
  s.path = "/gz";
  s.headers = {{"Content-Encoding", "gzip"}, {"Content-Type", "application/json"}};
  // sizeof minus one drops the literal's terminating NUL. Building the string from pointer and
  // length keeps any zero bytes inside the data.
  s.body = std::string(kGzip, sizeof kGzip - 1);
  stub->Script(s);
  HTTPRequest req = To("GET", "/gz");
  auto got = client.Do(req);
  ASSERT_FALSE(got.err) << got.err.Text();
  // The two paths differ here: the library decodes, sets uncompressed and removes
  // Content-Encoding, while the direct path passes the bytes and header through.
  if (Direct()) {
    // Unasked for: handed on as it came, marked by its header.
    EXPECT_EQ(ReadAll(*got.value->body).value, s.body);
    EXPECT_FALSE(got.value->uncompressed);
    EXPECT_EQ(got.value->header.Get("Content-Encoding"), "gzip");
  } else {
    EXPECT_EQ(ReadAll(*got.value->body).value, "{\"decoded\":true}");
    EXPECT_TRUE(got.value->uncompressed);
    EXPECT_FALSE(got.value->header.Has("Content-Encoding"));
  }

  // A caller that asks for an encoding itself gets the bytes as sent.
  stub->Script(s);
  HTTPRequest own = To("GET", "/gz");
  // A caller-set Accept-Encoding turns off decoding even on the library path, so the compressed
  // bytes come back as sent.
  own.header.Set("Accept-Encoding", "gzip");
  auto raw = client.Do(own);
  ASSERT_FALSE(raw.err);
  EXPECT_EQ(ReadAll(*raw.value->body).value, s.body);
  EXPECT_FALSE(raw.value->uncompressed);
}

TEST_P(RealTransport, CancelInFlightReturnsPromptly) {
  // A work fetch is held open until an item is queued: it never is.
  HTTPRequest req = To("GET", "/2016-11-01/functions/fn/work");
  auto cancel = std::make_shared<sync::Signal>();
  req.cancel = cancel;
  std::chrono::steady_clock::time_point raisedAt;
  // The signal is raised only once the stub counts one waiting request, so the cancel is tested in
  // flight and not before sending.
  std::thread t([&] {
    // Raised once the request is in flight: the stand-in holds it.
    EXPECT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().waiting == 1; }, 30s));
    raisedAt = std::chrono::steady_clock::now();
    cancel->Raise();
  });
  auto got = client.Do(req);
  const auto ended = std::chrono::steady_clock::now();
  t.join();
  ASSERT_TRUE(got.err);
  // The signal is looked at every few milliseconds; the bound leaves room
  // for a loaded machine.
  EXPECT_LT(ended - raisedAt, 5s);
  const auto* u = got.err.As<URLError>();
  ASSERT_NE(u, nullptr);
  const auto* c = u->Inner().As<CanceledError>();
  ASSERT_NE(c, nullptr) << got.err.Text();
  EXPECT_FALSE(c->WaitingForConnection());
  EXPECT_EQ(got.err.Text(),
            "Get \"" + stub.BaseUrl() + "/2016-11-01/functions/fn/work\": request canceled");

  // Raised before Do starts: no connection is sought, and the detail reports WaitingForConnection.
  HTTPRequest early = To("GET", "/2016-11-01/functions/fn/work");
  auto raised = std::make_shared<sync::Signal>();
  raised->Raise();
  early.cancel = raised;
  auto none = client.Do(early);
  ASSERT_NE(none.err.As<URLError>(), nullptr);
  ASSERT_NE(none.err.As<URLError>()->Inner().As<CanceledError>(), nullptr);
  EXPECT_TRUE(none.err.As<URLError>()->Inner().As<CanceledError>()->WaitingForConnection());
}

TEST_P(RealTransport, LoopbackIgnoresTheEnvironmentsProxy) {
  // The proxy points at an unused port. Were the proxy honoured, the connection would be refused
  // and Do would fail.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(commons::testkit::UnusedPort());
  auto got = [&] {
    // The variables are set only within the lambda, which runs Do inside that scope.
    testkit::ScopedEnv env({{"http_proxy", proxy}, {"HTTP_PROXY", proxy}});
    HTTPRequest req = LogsCall();
    req.body = std::make_shared<BytesReader>("{}");
    return client.Do(req);
  }();
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ(got.value->statusCode, 200);
}

TEST_P(RealTransport, OversizedBodiesFailTheExchange) {
  // Two scripted replies, one for the small client and one for the roomy one.
  ScriptBigBody(2);
  HTTPClient small(NewTransport({.maxBodyBytes = 1024, .directLoopback = Direct()}));
  HTTPRequest req = To("GET", "/big");
  auto got = small.Do(req);
  ASSERT_TRUE(got.err);
  EXPECT_EQ(got.err.Text(),
            "Get \"" + stub.BaseUrl() + "/big\": response body larger than 1024 bytes");
  // Limit() reports the transport's configured limit, 1024, not the 4096 bytes the body had.
  const auto* tooLarge = got.err.As<URLError>()->Inner().As<BodyTooLargeError>();
  ASSERT_NE(tooLarge, nullptr);
  EXPECT_EQ(tooLarge->Limit(), 1024u);

  // A body that never ends fails at the limit too.
  RawServer endless({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", false,
                      "400\r\n" + std::string(1024, 'e') + "\r\n", size_t{16} << 20}});
  HTTPRequest fromEndless;
  fromEndless.url = ParseURL(endless.Url("/x")).value;
  auto cut = small.Do(fromEndless);
  ASSERT_TRUE(cut.err);
  EXPECT_NE(cut.err.As<URLError>()->Inner().As<BodyTooLargeError>(), nullptr) << cut.err.Text();
  // A limit exactly equal to the body size, 4096, lets the body through: the limit is inclusive.
  HTTPClient roomy(NewTransport({.maxBodyBytes = 4096, .directLoopback = Direct()}));
  HTTPRequest again = To("GET", "/big");
  auto fits = roomy.Do(again);
  ASSERT_FALSE(fits.err) << fits.err.Text();
  EXPECT_EQ(ReadAll(*fits.value->body).value.size(), 4096u);
}

// A request may bound its own answer below the transport's limit, never
// above it.
TEST_P(RealTransport, ARequestsOwnBodyLimit) {
  ScriptBigBody(4);
  struct Case {
    size_t transportLimit, requestLimit;
    size_t failsAt;  // zero: the body fits
  };
  // The effective limit is the smaller of the two, with a request limit of zero meaning the
  // transport's alone. {1024, 8192} fails at 1024. {8192, 4096} fits, since the 4096-byte body
  // does not pass 4096.
  const Case cases[] = {{8192, 1024, 1024}, {1024, 8192, 1024}, {8192, 0, 0}, {8192, 4096, 0}};
  for (const Case& c : cases) {
    // A client per case, because the transport limit differs from case to case.
    HTTPClient client(NewTransport({.maxBodyBytes = c.transportLimit, .directLoopback = Direct()}));
    HTTPRequest req = To("GET", "/big");
    req.maxBodyBytes = c.requestLimit;
    auto got = client.Do(req);
    if (c.failsAt == 0) {
      ASSERT_FALSE(got.err) << got.err.Text();
      EXPECT_EQ(ReadAll(*got.value->body).value.size(), 4096u);
      continue;
    }
    ASSERT_TRUE(got.err) << c.requestLimit;
    const auto* tooLarge = got.err.As<URLError>()->Inner().As<BodyTooLargeError>();
    ASSERT_NE(tooLarge, nullptr) << got.err.Text();
    EXPECT_EQ(tooLarge->Limit(), c.failsAt);
  }
}

// A request that cuts error bodies gets an error answer past its limit back
// with its status and the body's first bytes up to the limit, however the
// body is framed; any other answer past the limit still fails.
TEST_P(RealTransport, ErrorBodiesPastTheLimitAreCutThere) {
  constexpr size_t kLimit = 1024;
  const std::string unit = "abcdefghij";
  std::string pattern;
  while (pattern.size() < 4 * kLimit) pattern += unit;
  // Chunk size 64 hex is 100 bytes, a multiple of the 10-byte unit, so back-to-back chunks
  // continue the pattern without a seam.
  const std::string chunk = "64\r\n" + pattern.substr(0, 100) + "\r\n";  // 100 bytes, as unit
  struct Framing {
    const char* name;
    std::string head;  // after the status line
    RawServer::Reply body;
  };
  // Four framings: a Content-Length of 2048, a Content-Length too long to fit any size_t, an
  // endless chunked body, and an endless body delimited by close.
  const Framing framings[] = {
      {"announced", "Content-Length: " + std::to_string(2 * kLimit) + "\r\n\r\n",
       {pattern.substr(0, 2 * kLimit)}},
      {"announced too large to count", "Content-Length: 99999999999999999999999\r\n\r\n",
       {"", false, unit, 16 * kLimit}},
      {"chunked, endless", "Transfer-Encoding: chunked\r\n\r\n", {"", false, chunk, 16 * kLimit}},
      {"to the close, endless", "Connection: close\r\n\r\n", {"", false, unit, 16 * kLimit}},
  };
  for (const Framing& f : framings) {
    for (const int status : {200, 404}) {
      for (const bool cutErrorBodies : {false, true}) {
        const std::string name = std::string(f.name) + ", " + std::to_string(status) +
                                 (cutErrorBodies ? ", cut" : ", whole only");
        RawServer::Reply reply = f.body;
        // The status line is put in front of the framing's head and of the reply's leading bytes.
        reply.bytes = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\n" +
                      f.head + reply.bytes;
        RawServer server({reply});
        HTTPClient limited(NewTransport({.maxBodyBytes = kLimit, .directLoopback = Direct()}));
        HTTPRequest req;
        req.url = ParseURL(server.Url("/x")).value;
        req.cutErrorBodies = cutErrorBodies;
        auto got = limited.Do(req);
        // Only a 404 with cutErrorBodies set is returned; a 200 past the limit always fails. The
        // returned body is the first 1024 pattern bytes, whatever the framing.
        if (!cutErrorBodies || status < 300) {
          ASSERT_TRUE(got.err) << name;
          EXPECT_NE(got.err.As<URLError>()->Inner().As<BodyTooLargeError>(), nullptr)
              << name << ": " << got.err.Text();
          continue;
        }
        ASSERT_FALSE(got.err) << name << ": " << got.err.Text();
        EXPECT_EQ(got.value->statusCode, status) << name;
        auto body = ReadAll(*got.value->body);
        ASSERT_FALSE(body.err) << name << ": " << body.err.Text();
        EXPECT_EQ(body.value, pattern.substr(0, kLimit)) << name;
      }
    }
  }
}

// An error body that the peer ends short of its announced length fails the
// call as a network failure, wherever the limit falls; the limit cuts only a
// body that goes on past it.
TEST_P(RealTransport, AnErrorBodyEndedShortFailsWhateverTheLimit) {
  constexpr size_t kLimit = 1024;
  const std::string unit = "abcdefghij";
  std::string pattern;
  while (pattern.size() < 4 * kLimit) pattern += unit;
  // The three expected outcomes: the body arrives whole, it is cut at the limit, or it fails as
  // ended short.
  enum class Outcome { kWhole, kCutAtTheLimit, kEndedShort };
  struct Case {
    const char* name;
    bool chunked;  // one chunk of the announced size; else a Content-Length
    size_t announced, sent;
    Outcome outcome;
  };
  // The limit cuts only when bytes past it actually arrive. Announced 2048 with 1124 sent is cut
  // at 1024. Announced 2048 with exactly 1024 sent ended short without passing the limit, so it
  // fails.
  const Case cases[] = {
      {"whole, below the limit", false, 500, 500, Outcome::kWhole},
      {"whole, at the limit", false, kLimit, kLimit, Outcome::kWhole},
      {"whole, past the limit", false, 2 * kLimit, 2 * kLimit, Outcome::kCutAtTheLimit},
      {"announced below the limit, ended short", false, 500, 100, Outcome::kEndedShort},
      {"announced at the limit, ended a byte short", false, kLimit, kLimit - 1,
       Outcome::kEndedShort},
      {"announced past the limit, ended short below it", false, 2 * kLimit, 100,
       Outcome::kEndedShort},
      {"announced past the limit, ended short at it", false, 2 * kLimit, kLimit,
       Outcome::kEndedShort},
      {"announced past the limit, ended short past it", false, 2 * kLimit, kLimit + 100,
       Outcome::kCutAtTheLimit},
      {"a chunk past the limit, ended short below it", true, 2 * kLimit, 100,
       Outcome::kEndedShort},
      {"a chunk past the limit, ended short at it", true, 2 * kLimit, kLimit,
       Outcome::kEndedShort},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char size[32];
    // Chunk sizes are hexadecimal in chunked framing: 2048 is written "800".
    std::snprintf(size, sizeof size, "%zx", c.announced);
    std::string bytes = "HTTP/1.1 404 Not Found\r\n";
    bytes += c.chunked ? "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n"
                       : "Content-Length: " + std::to_string(c.announced) + "\r\n\r\n";
    bytes += pattern.substr(0, c.sent);
    RawServer server({{bytes, true}});
    HTTPClient limited(NewTransport({.maxBodyBytes = kLimit, .directLoopback = Direct()}));
    HTTPRequest req;
    req.url = ParseURL(server.Url("/x")).value;
    req.cutErrorBodies = true;
    auto got = limited.Do(req);
    if (c.outcome == Outcome::kEndedShort) {
      ExpectEndedShort(got, server.Url("/x"));
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value->statusCode, 404);
    auto body = ReadAll(*got.value->body);
    ASSERT_FALSE(body.err) << body.err.Text();
    // A whole body is compared in full, and a cut one with the first kLimit bytes of the pattern.
    EXPECT_EQ(body.value, pattern.substr(0, c.outcome == Outcome::kWhole ? c.sent : kLimit));
  }
}

// The client's limit bounds each call, with or without redirects, and its
// expiry is a failure worth trying again.
TEST_P(RealTransport, TheClientsLimitEndsEachCallAsATemporaryFailure) {
  constexpr auto kLimit = 200ms;
  HTTPClient limited(NewTransport({.directLoopback = Direct()}));
  limited.timeout = kLimit;
  for (const bool follow : {true, false}) {
    // Scripted again each iteration: a stalled reply never answers, so only the client's limit can
    // end the call.
    stub->Script({.method = "GET", .path = "/slow", .stall = true});
    HTTPRequest req = To("GET", "/slow");
    const auto start = std::chrono::steady_clock::now();
    auto got = follow ? limited.Do(req) : limited.RoundTrip(req);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(got.err) << follow;
    const auto* u = got.err.As<URLError>();
    ASSERT_NE(u, nullptr) << got.err.Text();
    EXPECT_TRUE(u->IsTemporary()) << got.err.Text();
    const auto* net = u->Inner().As<NetError>();
    ASSERT_NE(net, nullptr) << got.err.Text();
    EXPECT_TRUE(net->IsTemporary());
    // Not sooner than the limit; the transfer library counts whole milliseconds.
    EXPECT_GE(took, kLimit - 2ms);
    // The client applies its limit without writing a deadline into the caller's request.
    EXPECT_FALSE(req.deadline) << "the caller's request is left as it was";
  }
  // Two stalled requests confirm that both Do and RoundTrip reached the stub before timing out.
  EXPECT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().stalled == 2; }, 30s));
}

// A body cut short fails the client's call with the reason, as the cloud
// client layer expects; a client that takes cut bodies gets the status and
// headers, and reading the body gives what arrived and then that reason.
TEST_P(RealTransport, ABodyCutShortFailsTheCallUnlessCutBodiesAreTaken) {
  // The head announces 10 bytes, but only "01234" follows.
  const RawServer::Reply cut{
      "HTTP/1.1 200 OK\r\nX-Uvq-Function-Error: Unhandled\r\nContent-Length: 10\r\n\r\n01234",
      true};
  for (const bool whole : {true, false}) {
    RawServer server({cut});
    HTTPClient c(NewTransport({.directLoopback = Direct()}));
    c.wholeBodiesOnly = whole;
    HTTPRequest req;
    req.url = ParseURL(server.Url("/x")).value;
    auto got = c.Do(req);
    if (whole) {
      ExpectEndedShort(got, server.Url("/x"));
      continue;
    }
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.value->statusCode, 200);
    EXPECT_EQ(got.value->header.Get("X-Uvq-Function-Error"), "Unhandled");
    auto body = ReadAll(*got.value->body);
    EXPECT_EQ(body.value, "01234");
    // What arrived is still readable; the read then ends with a NetError.
    ASSERT_NE(body.err.As<NetError>(), nullptr) << body.err.Text();
    EXPECT_EQ(body.err.Text(), "unexpected EOF");
  }
}

// A request that would split on the wire is refused before anything is
// sent, as a kind of its own.
TEST_P(RealTransport, ARequestThatCannotBeMadeIsRefusedUnsent) {
  HTTPRequest req = LogsCall();
  // The CR LF in the value would inject an extra header line on the wire.
  req.header.Set("Authorization", "a\r\nX-Evil: 1");
  auto got = client.Do(req);
  ASSERT_TRUE(got.err);
  ASSERT_NE(got.err.As<URLError>(), nullptr) << got.err.Text();
  EXPECT_NE(got.err.As<URLError>()->Inner().As<InvalidRequestError>(), nullptr) << got.err.Text();
  EXPECT_EQ(got.err.Text(),
            "Post \"" + stub.BaseUrl() +
                "/2016-11-01/skylantern/logs\": invalid header field \"Authorization\"");
  // Zero connections: the refusal happens before the transport dials.
  EXPECT_EQ(stub->GetCounters().connections, 0u);
}

TEST_P(RealTransport, RefusedConnectionIsANetworkError) {
  HTTPRequest req;
  // An unused port, so the dial is refused outright.
  req.url =
      ParseURL("http://127.0.0.1:" + std::to_string(commons::testkit::UnusedPort()) + "/").value;
  auto got = client.Do(req);
  ASSERT_TRUE(got.err);
  const auto* net = got.err.As<URLError>()->Inner().As<NetError>();
  ASSERT_NE(net, nullptr) << got.err.Text();
  EXPECT_EQ(net->Op(), "dial");
  EXPECT_EQ(net->SysErrno(), ECONNREFUSED);
  // A refused dial is not marked temporary.
  EXPECT_FALSE(got.err.As<URLError>()->IsTemporary());
}

TEST(Dumps, WireFormWithRedaction) {
  HTTPRequest req = Post("http://h.test:81/p?q=1", "body!");
  req.header.Set("X-Uvq-Security-Token", "s");
  // Redaction names match in any case, "authorization" included.
  const std::string_view redacted[] = {"authorization", "X-UVQ-SECURITY-TOKEN"};
  auto d = DumpRequest(req, true, redacted);
  // The Host line comes from the URL's host and port. The other headers follow in sorted order,
  // and the body comes after the blank line.
  EXPECT_EQ(d.value,
            "POST /p?q=1 HTTP/1.1\r\nHost: h.test:81\r\nAuthorization: <redacted>\r\n"
            "Content-Type: application/json\r\nX-Uvq-Security-Token: <redacted>\r\n\r\nbody!");
  HTTPResponse resp;
  resp.statusCode = 404;
  resp.header.Set("Authorization", "back");
  resp.contentLength = 0;
  // The status text derives from the code alone, and Content-Length is written from the
  // contentLength field and not from a header.
  EXPECT_EQ(DumpResponseHead(resp, redacted).value,
            "HTTP/1.1 404 Not Found\r\nAuthorization: <redacted>\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace commons::http
