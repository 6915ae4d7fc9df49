#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <set>
#include <thread>

#include "commons/http/message.h"
#include "commons/http/raw_server.h"
#include "commons/http/transport.h"
#include "commons/sync/signal.h"
#include "commons/testkit/scoped_env.h"
#include "commons/testkit/sockets.h"
#include "tools/corestub/testkit.h"

namespace commons::http {
namespace {

using corestub::testkit::LocalStub;
using namespace std::chrono_literals;

const std::string kFn = "krn:kvo:tessel:::function:Echo";

using Header = std::pair<std::string, std::string>;

// A request as these tests give it; its headers go out spelled as given.
struct Req {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  std::string body{};
};

struct Answer {
  int statusCode = 0;
  std::string status;
  HeaderMap headers;
  std::string body;  // as far as it could be read
};

// One exchange as a caller that reads the whole answer sees it.
struct Got {
  Answer value;
  errors::Error err;
  // err came from reading the body: the status and headers are valid.
  bool readFailed = false;
};

// The request could not be made; nothing was sent.
bool IsBuildError(const Got& r) {
  if (r.err.As<InvalidRequestError>()) return true;
  const auto* u = r.err.As<URLError>();
  return u && u->Inner().As<InvalidRequestError>();
}
bool IsReadError(const Got& r) {
  return r.err && r.readFailed;
}
// No complete answer head arrived (the request may have reached the server).
bool IsSendError(const Got& r) {
  return r.err && !r.readFailed && !IsBuildError(r);
}

// The process's transport, one exchange at a time, without redirects.
class Caller {
 public:
  explicit Caller(bool direct, std::chrono::milliseconds timeout = {},
                  size_t maxBody = kDefaultMaxBody)
      : http_(NewTransport(
            {.maxBodyBytes = maxBody, .directLoopback = direct, .askForGzip = false})) {
    http_.timeout = timeout;
    http_.wholeBodiesOnly = false;
  }

  Got Do(const Req& r) const {
    Got out;
    auto url = ParseURL(r.url);
    if (url.err) {
      out.err = errors::Error(std::make_shared<InvalidRequestError>(url.err.Text()));
      return out;
    }
    HTTPRequest req;
    req.method = r.method;
    req.url = url.value;
    for (const auto& [name, value] : r.headers) req.header.SetAsGiven(name, value);
    req.body = std::make_shared<BytesReader>(r.body);
    auto got = http_.RoundTrip(req);
    if (got.err) {
      out.err = got.err;
      return out;
    }
    out.value = {got.value->statusCode, got.value->status, got.value->header, {}};
    auto body = ReadAll(*got.value->body);
    out.value.body = std::move(body.value);
    out.err = body.err;
    out.readFailed = static_cast<bool>(body.err);
    return out;
  }

 private:
  mutable HTTPClient http_;
};

// Every exchange test runs over both transports: straight to loopback and
// through the general transfer library.
class HttpClient : public ::testing::TestWithParam<bool> {
 protected:
  const Caller& client() const {
    static const Caller direct(true);
    static const Caller library(false);
    return GetParam() ? direct : library;
  }
  Caller Limited(std::chrono::milliseconds timeout, size_t maxBody = kDefaultMaxBody) const {
    return Caller(GetParam(), timeout, maxBody);
  }
};
using HttpClientDeathTest = HttpClient;

std::set<std::string> Names(const corestub::HeaderList& headers) {
  std::set<std::string> out;
  for (const auto& [n, v] : headers) out.insert(n);
  return out;
}

TEST_P(HttpClient, StatusLineIsReportedAsReceived) {
  struct Case {
    int status;
    std::string reason;
    std::string want;
  };
  const Case cases[] = {
      {404, "Not Found", "404 Not Found"},
      {200, "Fine By Me", "200 Fine By Me"},
      {500, "Internal Server Error", "500 Internal Server Error"},
      {599, "", "599 "},
  };
  LocalStub stub;
  for (const auto& c : cases) {
    corestub::ScriptedReply s;
    s.method = "GET";
    s.path = "/status";
    s.status = c.status;
    s.reason = c.reason;
    s.headers = {{"X-Echo", "yes"}};
    s.body = "body";
    stub->Script(s);
    auto r = client().Do({.method = "GET", .url = stub.BaseUrl() + "/status"});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, c.want);
    EXPECT_EQ(r.value.statusCode, c.status);
    EXPECT_EQ(r.value.headers.Get("x-echo"), "yes");
    EXPECT_EQ(r.value.body, "body");
  }
}

TEST_P(HttpClient, SendsExactlyTheGivenHeaders) {
  struct Case {
    std::string method;
    std::vector<Header> headers;
    size_t bodySize;
    std::set<std::string> want;
  };
  const Case cases[] = {
      {"GET", {{"Authorization", ""}}, 0, {"Host", "Authorization"}},
      {"POST",
       {{"Authorization", "t"}, {"X-Uvq-Client-Context", ""}},
       0,
       {"Host", "Authorization", "X-Uvq-Client-Context", "Content-Length"}},
      // Large enough that a client would normally ask to continue first.
      {"POST", {{"Authorization", "t"}}, 2 << 20, {"Host", "Authorization", "Content-Length"}},
      {"POST",
       {{"Content-Type", "application/json"}},
       2,
       {"Host", "Content-Type", "Content-Length"}},
  };
  LocalStub stub;
  for (const auto& c : cases) {
    stub->Reset();
    const std::string body(c.bodySize, 'x');
    auto r = client().Do({.method = c.method,
                          .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn,
                          .headers = c.headers,
                          .body = body});
    ASSERT_FALSE(r.err) << r.err.Text();
    auto reqs = stub->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Names(reqs[0].headers), c.want) << c.method << " " << c.bodySize;
    EXPECT_EQ(reqs[0].bodySize, c.bodySize);
    for (const auto& [name, value] : c.headers)
      EXPECT_EQ(corestub::testkit::FindHeader(reqs[0].headers, name), value);
    if (c.method == "POST") {
      EXPECT_EQ(corestub::testkit::FindHeader(reqs[0].headers, "Content-Length"),
                std::to_string(c.bodySize));
    }
  }
}

TEST_P(HttpClient, PathGoesOutAsGiven) {
  LocalStub stub;
  for (const std::string path : {"/x//y", "/a/./b/../c", "/krn:kvo:tessel:::function:F"}) {
    auto r = client().Do({.method = "GET", .url = stub.BaseUrl() + path});
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  auto reqs = stub->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/x//y");
  EXPECT_EQ(reqs[1].target, "/a/./b/../c");
  EXPECT_EQ(reqs[2].target, "/krn:kvo:tessel:::function:F");
}

TEST_P(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  LocalStub stub;
  for (const Header& h :
       {Header{"Authorization", "a\r\nX-Evil: 1"}, Header{"Bad Name", "v"}, Header{"", "v"}}) {
    auto r = client().Do({.method = "GET", .url = stub.BaseUrl() + "/x", .headers = {h}});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(IsBuildError(r)) << r.err.Text();
  }
  auto badUrl = client().Do({.method = "GET", .url = stub.BaseUrl() + "/a b"});
  EXPECT_TRUE(IsBuildError(badUrl)) << badUrl.err.Text();
  EXPECT_EQ(stub->GetCounters().connections, 0u);
}

// Points every proxy variable at a second stub; loopback requests must reach
// the first one directly.
TEST_P(HttpClient, LoopbackNeverGoesThroughAProxy) {
  LocalStub stub;
  LocalStub proxy;
  const std::string proxyUrl = proxy.BaseUrl();
  {
    testkit::ScopedEnv env;
    for (const char* var :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.Set(var, proxyUrl);
    }
    env.Set("no_proxy", "");
    env.Set("NO_PROXY", "");
    const std::string port = std::to_string(stub->Port());
    for (const std::string host : {"127.0.0.1", "localhost"}) {
      auto r = client().Do(
          {.method = "POST",
           .url = "http://" + host + ":" + port + "/2016-11-01/functions/" + kFn,
           .headers = {{"Authorization", "secret"}, {"X-Uvq-Invocation-Type", "Event"}}});
      ASSERT_FALSE(r.err) << host << ": " << r.err.Text();
      EXPECT_EQ(r.value.status, "202 Accepted") << host;
    }
  }
  EXPECT_EQ(stub->GetCounters().invocations, 2u);
  EXPECT_EQ(proxy->GetCounters().connections, 0u);
}

TEST(HttpBasics, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "a.localhost", "[::1]",
                        "::1", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"10.0.0.1", "128.0.0.1", "example.com", "localhost.example", "[::2]", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(HttpBasics, HeaderValueTokens) {
  struct {
    std::string_view value;
    std::string_view token;
    bool has;
  } cases[] = {
      {"close", "close", true},
      {"Keep-Alive", "keep-alive", true},
      {"TE, \t close \t", "close", true},
      {"gzip,chunked", "chunked", true},
      {"closed", "close", false},
      {"x-close, notclose", "close", false},
      {"", "close", false},
      {",,", "", true},  // an empty item is the empty token
  };
  for (const auto& c : cases) EXPECT_EQ(HasToken(c.value, c.token), c.has) << c.value;
}

TEST_P(HttpClient, CutBodyIsAReadErrorAndNoAnswerASendError) {
  LocalStub stub;
  corestub::ScriptedReply s;
  s.method = "GET";
  s.path = "/cut";
  s.headers = {{"X-Uvq-Function-Error", "Unhandled"}};
  s.body = "0123456789";
  s.truncate = true;
  stub->Script(s);
  auto cut = client().Do({.method = "GET", .url = stub.BaseUrl() + "/cut"});
  ASSERT_TRUE(cut.err);
  EXPECT_TRUE(IsReadError(cut));
  EXPECT_EQ(cut.err.Text(), "unexpected EOF");
  EXPECT_EQ(cut.value.status, "200 OK");
  EXPECT_EQ(cut.value.headers.Get("X-Uvq-Function-Error"), "Unhandled");
  EXPECT_EQ(cut.value.body, "01234");

  const std::string url =
      "http://127.0.0.1:" + std::to_string(commons::testkit::UnusedPort()) + "/x";
  auto refused = client().Do({.method = "POST", .url = url});
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(IsReadError(refused));
  EXPECT_TRUE(refused.err.Text().starts_with("Post \"" + url + "\": ")) << refused.err.Text();

  // The connection that was cut is not reused by mistake.
  auto after = client().Do({.method = "GET", .url = stub.BaseUrl() + "/cut"});
  ASSERT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(after.value.statusCode, 404);
}

TEST_P(HttpClient, TimeLimitEndsAnUnansweredRequest) {
  LocalStub stub;
  const Caller limited = Limited(std::chrono::milliseconds(200));
  // A work item GET is held open until an item is queued; none will be.
  auto r = limited.Do(
      {.method = "GET", .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn + "/work"});
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(IsReadError(r));
}

// One thread's transfer handle carries state from request to request; each
// request must still go out exactly as asked.
TEST_P(HttpClient, EachRequestOnAThreadGoesOutAsAskedWhateverCameBefore) {
  LocalStub stub;
  const std::string url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn;
  struct Step {
    std::string method;
    std::string body;
  } steps[] = {{"POST", "first"}, {"GET", ""},  {"PUT", "put body"}, {"GET", ""},
               {"HEAD", ""},      {"POST", ""}, {"DELETE", ""},      {"POST", "last"}};
  for (const auto& step : steps) {
    (void)client().Do({.method = step.method, .url = url, .body = step.body});
  }
  const auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(requests[i].method, steps[i].method) << i;
    EXPECT_EQ(requests[i].bodySize, steps[i].body.size()) << i;
  }

  // A time limit of one client does not stay on the thread for the next.
  const Caller limited = Limited(std::chrono::milliseconds(100));
  EXPECT_TRUE(limited.Do({.method = "GET", .url = url + "/work"}).err);
  const uint64_t before = stub->GetCounters().requests;
  std::thread later([&] {
    // The item comes once the next GET has waited four times that limit.
    EXPECT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().requests > before; }, 30s));
    std::this_thread::sleep_for(400ms);
    stub->EnqueueWork(kFn, "item", "");
  });
  auto r = client().Do({.method = "GET", .url = url + "/work"});
  later.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.body, "item");
}

TEST_P(HttpClient, OtherHostsStillFollowTheProxyAfterALoopbackRequest) {
  LocalStub stub;
  LocalStub proxy;
  {
    testkit::ScopedEnv env({{"http_proxy", proxy.BaseUrl()}});
    const std::string local = stub.BaseUrl() + "/2016-11-01/functions/" + kFn;
    (void)client().Do({.method = "POST", .url = local});
    // The proxy answers for the far host; the request must reach it.
    (void)client().Do({.method = "GET", .url = "http://far.example/x"});
    (void)client().Do({.method = "POST", .url = local});
  }
  EXPECT_EQ(stub->GetCounters().requests, 2u);
  const auto viaProxy = proxy->Requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  EXPECT_EQ(viaProxy[0].target, "http://far.example/x");
}

TEST_P(HttpClient, ManyThreadsShareTheClientAndReuseConnections) {
  LocalStub stub;
  constexpr int kThreads = 16;
  constexpr int kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = std::to_string(t) + "/" + std::to_string(i);
        auto r = client().Do({.method = "POST",
                              .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn,
                              .headers = {{"X-Uvq-Invocation-Type", "RequestResponse"}},
                              .body = payload});
        const std::string id = r.value.headers.Get("X-Uvq-InvocationId");
        auto res = client().Do({.method = "GET",
                                .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn,
                                .headers = {{"X-Uvq-InvocationId", id}}});
        if (r.err || r.value.statusCode != 200 || res.err || res.value.body != payload) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  const auto counters = stub->GetCounters();
  EXPECT_EQ(counters.invocations, uint64_t{kThreads * kEach});
  EXPECT_LE(counters.connections, uint64_t{kThreads});
}

TEST(HttpBasics, InitLeavesBrokenPipesHarmless) {
  Init();
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

// Even with SIGPIPE at its default action, a peer that closes while a large
// body is still being written only fails the request.
TEST_P(HttpClientDeathTest, PeerClosingWhileWritingDoesNotKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Init();
        signal(SIGPIPE, SIG_DFL);
        LocalStub stub;  // refuses bodies over 64 MiB and closes at once
        const std::string body(96 << 20, 'x');
        auto r = client().Do(
            {.method = "POST", .url = stub.BaseUrl() + "/2016-11-01/functions/f", .body = body});
        std::fprintf(stderr, "done: %s\n", r.err ? "error" : r.value.status.c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "done: ");
}

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A request made after the one under test. The server takes connections
// one after another, so once it has read this one, it has read every copy
// of the earlier request that went out before it.
const std::string kMarker = "/marker";

// The server saw `want` requests to /x and then the marker, nothing else.
void ExpectNoSecondCopy(const RawServer& server, size_t want, const std::function<void()>& marker) {
  marker();
  ASSERT_TRUE(server.WaitForTarget(kMarker, 30s));
  std::vector<std::string> targets(want, "/x");
  targets.push_back(kMarker);
  EXPECT_EQ(server.Targets(), targets);
}

// A request the server read and then closed on, without a word, may have
// been acted on: it must reach the server once, and the caller gets the
// send error, whether the connection was new or kept from an answered one.
TEST_P(HttpClient, ARequestLeftUnansweredIsNeverSentAgain) {
  for (const int answeredBefore : {0, 1, 3}) {
    std::vector<RawServer::Reply> replies(static_cast<size_t>(answeredBefore), {kOk});
    replies.push_back({"", true});
    RawServer server(std::move(replies));
    for (int i = 0; i < answeredBefore; ++i) {
      auto r = client().Do({.method = "POST", .url = server.Url("/x"), .body = "earlier"});
      ASSERT_FALSE(r.err) << r.err.Text();
    }
    auto r = client().Do({.method = "POST", .url = server.Url("/x"), .body = "once"});
    ASSERT_TRUE(r.err) << answeredBefore;
    EXPECT_TRUE(IsSendError(r)) << r.err.Text();
    EXPECT_TRUE(r.value.status.empty());
    ExpectNoSecondCopy(server, static_cast<size_t>(answeredBefore) + 1,
                       [&] { (void)client().Do({.method = "GET", .url = server.Url(kMarker)}); });
  }
}

// The cloud client's transport runs on the same exchange: a request read
// and left unanswered on a kept connection is a network error, not a
// second copy.
TEST_P(HttpClient, TheTransportNeverSendsAnUnansweredRequestAgain) {
  RawServer server({{kOk}, {"", true}});
  HTTPClient transport(NewTransport({.directLoopback = GetParam()}));
  for (const char* body : {"earlier", "once"}) {
    HTTPRequest req;
    req.method = "POST";
    req.url = ParseURL(server.Url("/x")).value;
    req.body = std::make_shared<BytesReader>(body);
    auto r = transport.Do(req);
    if (std::string_view(body) == "earlier") {
      ASSERT_FALSE(r.err) << r.err.Text();
      EXPECT_EQ(ReadAll(*r.value->body).value, "ok");
      continue;
    }
    ASSERT_TRUE(r.err);
    const auto* net = r.err.As<URLError>()->Inner().As<NetError>();
    ASSERT_NE(net, nullptr) << r.err.Text();
    EXPECT_EQ(net->Op(), "read");
    EXPECT_FALSE(r.err.As<URLError>()->IsTemporary());
  }
  ExpectNoSecondCopy(server, 2, [&] {
    HTTPRequest marker;
    marker.url = ParseURL(server.Url(kMarker)).value;
    (void)transport.Do(marker);
  });
}

// A kept connection the server closed while it sat idle took nothing of the
// next request: that one goes out on a new connection and is answered.
TEST_P(HttpClient, AKeptConnectionClosedWhileIdleIsReplacedBeforeWriting) {
  // No "Connection: close": the client learns of the close only from the socket.
  RawServer server({{kOk, true}, {kOk}});
  auto first = client().Do({.method = "POST", .url = server.Url("/x"), .body = "1"});
  ASSERT_FALSE(first.err) << first.err.Text();
  // Counted once the client's side has taken the close.
  ASSERT_TRUE(server.WaitForClosed(1, 30s));
  auto second = client().Do({.method = "POST", .url = server.Url("/x"), .body = "2"});
  ASSERT_FALSE(second.err) << second.err.Text();
  EXPECT_EQ(second.value.body, "ok");
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.connections(), 2);
}

// Both transports refuse a response head beyond their limit (it would be
// buffered whole) with a send error, and take one of ordinary large size.
TEST_P(HttpClient, AResponseHeadHasALimit) {
  auto head = [](size_t headers) {
    std::string h = "HTTP/1.1 200 OK\r\n";
    for (size_t i = 0; i < headers; ++i)
      h += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
    return h + "Content-Length: 2\r\n\r\nok";
  };
  RawServer server({{head(100)},
                    {head(1024), true},
                    {head(1)},
                    {"HTTP/1.1 200 OK\r\nX-Endless: " + std::string(2 << 20, 'e'), true}});
  auto fine = client().Do({.method = "GET", .url = server.Url("/x")});
  ASSERT_FALSE(fine.err) << fine.err.Text();
  EXPECT_EQ(fine.value.body, "ok");
  EXPECT_EQ(fine.value.headers.All().size(), 101u);

  auto tooLong = client().Do({.method = "GET", .url = server.Url("/x")});
  ASSERT_TRUE(tooLong.err);
  EXPECT_TRUE(IsSendError(tooLong)) << tooLong.err.Text();

  auto after = client().Do({.method = "GET", .url = server.Url("/x")});
  ASSERT_FALSE(after.err) << after.err.Text();

  auto oneLine = client().Do({.method = "GET", .url = server.Url("/x")});
  ASSERT_TRUE(oneLine.err);
  EXPECT_TRUE(IsSendError(oneLine)) << oneLine.err.Text();
}

// A status code is three digits, without a sign.
TEST_P(HttpClient, AStatusLineWithoutThreeDigitsIsRefused) {
  const std::string lines[] = {"HTTP/1.1 -20 OK", "HTTP/1.0 -00 OK", "HTTP/1.1 +20 OK",
                               "HTTP/1.1 2x0 OK", "HTTP/1.1 20"};
  std::vector<RawServer::Reply> replies;
  for (const auto& line : lines) replies.push_back({line + "\r\nContent-Length: 0\r\n\r\n", true});
  RawServer server(replies);
  for (const auto& line : lines) {
    auto r = client().Do({.method = "GET", .url = server.Url("/x")});
    ASSERT_TRUE(r.err) << line;
    EXPECT_TRUE(IsSendError(r)) << line << ": " << r.err.Text();
  }
}

TEST_P(HttpClient, ResponseFramingsOfAnyServer) {
  RawServer server({
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4;ext=1\r\nwork\r\n5\r\n "
       "item\r\n0\r\nX-Trailer: t\r\n\r\n"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 202 Accepted\r\nContent-Length: "
       "2\r\nX-Uvq-InvocationId: id-7\r\n\r\nok"},
      {"HTTP/1.1 204 No Content\r\n\r\n"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 5\r\n\r\nclose", true},
      {"HTTP/1.0 200 OK\r\n\r\nuntil the end", true},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
  });
  struct Want {
    std::string status;
    std::string body;
  } wants[] = {{"200 OK", "work item"},     {"202 Accepted", "ok"},
               {"204 No Content", ""},      {"200 OK", "close"},
               {"200 OK", "until the end"}, {"500 Internal Server Error", ""}};
  for (const auto& want : wants) {
    auto r = client().Do({.method = "GET", .url = server.Url("/x")});
    ASSERT_FALSE(r.err) << want.body << ": " << r.err.Text();
    EXPECT_EQ(r.value.status, want.status);
    EXPECT_EQ(r.value.body, want.body);
    if (want.status == "202 Accepted") {
      EXPECT_EQ(r.value.headers.Get("x-uvq-invocationid"), "id-7");
    }
  }
  // One connection for the first four answers, a new one after each close.
  EXPECT_EQ(server.connections(), 3);
}

// Work left for the wait runs once: on the direct path while the server
// holds its answer, on the library's when the scope ends; and when no request
// was written (none made, or the server refused the connection), at the end.
TEST_P(HttpClient, WorkLeftForTheWaitRunsOnce) {
  std::atomic<int> runs{0};
  std::atomic<int> runsSeenByServer{-1};
  sync::Signal ran;
  RawServer server({{kOk}}, [&] {
    // The direct path runs the work while this answer is held back; the
    // library's must not have run it by now, as the request is still
    // unanswered.
    if (GetParam()) ran.WaitFor(30s);
    runsSeenByServer = runs.load();
  });
  {
    WhileAwaitingAnswer overlap([&] {
      ++runs;
      ran.Raise();
    });
    auto r = client().Do({.method = "POST", .url = server.Url("/x"), .body = "result"});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(runs, GetParam() ? 1 : 0);
  }
  EXPECT_EQ(runsSeenByServer, GetParam() ? 1 : 0);
  EXPECT_EQ(runs, 1);

  runs = 0;
  {
    WhileAwaitingAnswer overlap([&] { ++runs; });
  }
  EXPECT_EQ(runs, 1);

  runs = 0;
  const std::string url =
      "http://127.0.0.1:" + std::to_string(commons::testkit::UnusedPort()) + "/x";
  {
    WhileAwaitingAnswer overlap([&] { ++runs; });
    EXPECT_TRUE(client().Do({.method = "POST", .url = url, .body = "result"}).err);
    EXPECT_EQ(runs, 0);
  }
  EXPECT_EQ(runs, 1);
}

// Bodies are held whole, so an exchange takes one up to its limit and fails
// past it with the status and headers kept. A body announced larger fails
// before any of it is read: these servers never send it, and the time limit
// only keeps a client that waited for it from hanging.
TEST_P(HttpClient, ABodyPastItsLimitFailsTheExchange) {
  constexpr size_t kLimit = 64 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nX-Uvq-Function-Error: Unhandled\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string chunk = "400\r\n" + std::string(1024, 'c') + "\r\n";
  std::string chunksToTheLimit;
  for (size_t i = 0; i < kLimit / 1024; ++i) chunksToTheLimit += chunk;
  auto announcing = [&](const std::string& length) {
    return head + "Content-Length: " + length + "\r\n\r\n";
  };
  struct Case {
    const char* name;
    RawServer::Reply reply;
    size_t limit;  // 0: the client's default
    bool wantTooLarge;
    size_t wantBody;
  };
  const Case cases[] = {
      {"endless chunked body", {chunked, false, chunk, 16 * kLimit}, kLimit, true, 0},
      {"chunked body at the limit",
       {chunked + chunksToTheLimit + "0\r\n\r\n"},
       kLimit,
       false,
       kLimit},
      {"body to the close, endless",
       {head + "\r\n", false, std::string(4096, 'u'), 16 * kLimit},
       kLimit,
       true,
       0},
      {"announced one byte over", {announcing(std::to_string(kLimit + 1))}, kLimit, true, 0},
      {"announced at the limit",
       {announcing(std::to_string(kLimit)) + std::string(kLimit, 'b')},
       kLimit,
       false,
       kLimit},
      {"announced too large to count", {announcing("99999999999999999999999")}, kLimit, true, 0},
      {"announced past the default", {announcing(std::to_string(kDefaultMaxBody + 1))}, 0, true, 0},
  };
  for (const auto& c : cases) {
    RawServer server({c.reply});
    const size_t limit = c.limit ? c.limit : kDefaultMaxBody;
    auto r = Limited(20s, limit).Do({.method = "GET", .url = server.Url("/x")});
    if (!c.wantTooLarge) {
      ASSERT_FALSE(r.err) << c.name << ": " << r.err.Text();
      EXPECT_EQ(r.value.body.size(), c.wantBody) << c.name;
      continue;
    }
    ASSERT_TRUE(r.err) << c.name;
    const auto* tooLarge = r.err.As<BodyTooLargeError>();
    ASSERT_NE(tooLarge, nullptr) << c.name << ": " << r.err.Text();
    EXPECT_EQ(tooLarge->Limit(), limit) << c.name;
    EXPECT_EQ(r.err.Text(), "response body larger than " + std::to_string(limit) + " bytes");
    EXPECT_TRUE(IsReadError(r)) << c.name;
    EXPECT_EQ(r.value.status, "200 OK") << c.name;
    EXPECT_EQ(r.value.headers.Get("X-Uvq-Function-Error"), "Unhandled") << c.name;
    EXPECT_LE(r.value.body.size(), limit) << c.name;
  }
}

TEST_P(HttpClient, ABodyCutInAChunkIsAReadError) {
  RawServer server({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhalf", true}});
  auto r = client().Do({.method = "GET", .url = server.Url("/x")});
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(IsReadError(r)) << r.err.Text();
  EXPECT_EQ(r.value.status, "200 OK");
}

INSTANTIATE_TEST_SUITE_P(Transports, HttpClient, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Direct" : "Library"; });
INSTANTIATE_TEST_SUITE_P(Transports, HttpClientDeathTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Direct" : "Library"; });

TEST(HttpBasics, BothTransportsPutTheSameRequestOnTheWire) {
  LocalStub stub;
  const Req request{.method = "POST",
                    .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn,
                    .headers = {{"Authorization", ""},
                                {"X-Uvq-Client-Context", "e30="},
                                {"X-Uvq-Invocation-Type", "Event"}},
                    .body = "payload"};
  ASSERT_FALSE(Caller(true).Do(request).err);
  ASSERT_FALSE(Caller(false).Do(request).err);
  const auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, requests[1].method);
  EXPECT_EQ(requests[0].target, requests[1].target);
  EXPECT_EQ(requests[0].bodySize, requests[1].bodySize);
  EXPECT_EQ(requests[0].headers, requests[1].headers);
}

}  // namespace
}  // namespace commons::http
