#include "commons/http/http.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>

#include "tools/corestub/testkit.h"

namespace commons::http {
namespace {

using corestub::testkit::LocalStub;

const std::string kFn = "krn:kvo:tessel:::function:Echo";

std::set<std::string> Names(const corestub::HeaderList& headers) {
  std::set<std::string> out;
  for (const auto& [n, v] : headers) out.insert(n);
  return out;
}

TEST(HttpClient, StatusLineIsReportedAsReceived) {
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
    auto r = DefaultClient().Do({.method = "GET", .url = stub.BaseUrl() + "/status"});
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.value.status, c.want);
    EXPECT_EQ(r.value.statusCode, c.status);
    EXPECT_EQ(r.value.headers.Get("x-echo"), "yes");
    EXPECT_EQ(r.value.body, "body");
  }
}

TEST(HttpClient, SendsExactlyTheGivenHeaders) {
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
    auto r = DefaultClient().Do({.method = c.method,
                                 .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn,
                                 .headers = c.headers,
                                 .body = body});
    ASSERT_FALSE(r.err) << r.err.Text();
    auto reqs = stub->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(Names(reqs[0].headers), c.want) << c.method << " " << c.bodySize;
    EXPECT_EQ(reqs[0].bodySize, c.bodySize);
    for (const auto& h : c.headers)
      EXPECT_EQ(corestub::testkit::FindHeader(reqs[0].headers, h.name), h.value);
    if (c.method == "POST") {
      EXPECT_EQ(corestub::testkit::FindHeader(reqs[0].headers, "Content-Length"),
                std::to_string(c.bodySize));
    }
  }
}

TEST(HttpClient, PathGoesOutAsGiven) {
  LocalStub stub;
  for (const std::string path : {"/x//y", "/a/./b/../c", "/krn:kvo:tessel:::function:F"}) {
    auto r = DefaultClient().Do({.method = "GET", .url = stub.BaseUrl() + path});
    ASSERT_FALSE(r.err) << r.err.Text();
  }
  auto reqs = stub->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/x//y");
  EXPECT_EQ(reqs[1].target, "/a/./b/../c");
  EXPECT_EQ(reqs[2].target, "/krn:kvo:tessel:::function:F");
}

TEST(HttpClient, RefusesHeadersThatWouldSplitTheRequest) {
  LocalStub stub;
  for (const Header& h :
       {Header{"Authorization", "a\r\nX-Evil: 1"}, Header{"Bad Name", "v"}, Header{"", "v"}}) {
    auto r = DefaultClient().Do({.method = "GET", .url = stub.BaseUrl() + "/x", .headers = {h}});
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(IsBuildError(r.err));
  }
  auto badUrl = DefaultClient().Do({.method = "GET", .url = stub.BaseUrl() + "/a b"});
  EXPECT_TRUE(IsBuildError(badUrl.err)) << badUrl.err.Text();
  EXPECT_EQ(stub->GetCounters().connections, 0u);
}

// Points every proxy variable at a second stub; loopback requests must reach
// the first one directly.
TEST(HttpClient, LoopbackNeverGoesThroughAProxy) {
  LocalStub stub;
  LocalStub proxy;
  const std::string proxyUrl = proxy.BaseUrl();
  for (const char* var :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    setenv(var, proxyUrl.c_str(), 1);
  }
  setenv("no_proxy", "", 1);
  setenv("NO_PROXY", "", 1);
  const std::string port = std::to_string(stub->Port());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto r = DefaultClient().Do(
        {.method = "POST",
         .url = "http://" + host + ":" + port + "/2016-11-01/functions/" + kFn,
         .headers = {{"Authorization", "secret"}, {"X-Uvq-Invocation-Type", "Event"}}});
    ASSERT_FALSE(r.err) << host << ": " << r.err.Text();
    EXPECT_EQ(r.value.status, "202 Accepted") << host;
  }
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(var);
  }
  EXPECT_EQ(stub->GetCounters().invocations, 2u);
  EXPECT_EQ(proxy->GetCounters().connections, 0u);
}

TEST(HttpClient, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.1.2.3", "localhost", "LOCALHOST", "a.localhost", "[::1]",
                        "::1", "[::ffff:127.0.0.1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  for (const char* h : {"10.0.0.1", "128.0.0.1", "example.com", "localhost.example", "[::2]", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(HttpClient, CutBodyIsAReadErrorAndNoAnswerASendError) {
  LocalStub stub;
  corestub::ScriptedReply s;
  s.method = "GET";
  s.path = "/cut";
  s.headers = {{"X-Uvq-Function-Error", "Unhandled"}};
  s.body = "0123456789";
  s.truncate = true;
  stub->Script(s);
  auto cut = DefaultClient().Do({.method = "GET", .url = stub.BaseUrl() + "/cut"});
  ASSERT_TRUE(cut.err);
  EXPECT_TRUE(IsReadError(cut.err));
  EXPECT_EQ(cut.err.Text(), "unexpected EOF");
  EXPECT_EQ(cut.value.status, "200 OK");
  EXPECT_EQ(cut.value.headers.Get("X-Uvq-Function-Error"), "Unhandled");
  EXPECT_EQ(cut.value.body, "01234");

  const std::string url =
      "http://127.0.0.1:" + std::to_string(corestub::testkit::UnusedPort()) + "/x";
  auto refused = DefaultClient().Do({.method = "POST", .url = url});
  ASSERT_TRUE(refused.err);
  EXPECT_FALSE(IsReadError(refused.err));
  EXPECT_TRUE(refused.err.Text().starts_with("Post \"" + url + "\": ")) << refused.err.Text();

  // The connection that was cut is not reused by mistake.
  auto after = DefaultClient().Do({.method = "GET", .url = stub.BaseUrl() + "/cut"});
  ASSERT_FALSE(after.err) << after.err.Text();
  EXPECT_EQ(after.value.statusCode, 404);
}

TEST(HttpClient, TimeLimitEndsAnUnansweredRequest) {
  LocalStub stub;
  const Client limited({.timeout = std::chrono::milliseconds(200)});
  // A work item GET is held open until an item is queued; none will be.
  auto r = limited.Do(
      {.method = "GET", .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn + "/work"});
  ASSERT_TRUE(r.err);
  EXPECT_FALSE(IsReadError(r.err));
}

// One thread's transfer handle carries state from request to request; each
// request must still go out exactly as asked.
TEST(HttpClient, EachRequestOnAThreadGoesOutAsAskedWhateverCameBefore) {
  LocalStub stub;
  const std::string url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn;
  struct Step {
    std::string method;
    std::string body;
  } steps[] = {{"POST", "first"}, {"GET", ""}, {"PUT", "put body"}, {"GET", ""},
               {"HEAD", ""},     {"POST", ""}, {"DELETE", ""},      {"POST", "last"}};
  for (const auto& step : steps) {
    (void)DefaultClient().Do({.method = step.method, .url = url, .body = step.body});
  }
  const auto requests = stub->Requests();
  ASSERT_EQ(requests.size(), std::size(steps));
  for (size_t i = 0; i < std::size(steps); ++i) {
    EXPECT_EQ(requests[i].method, steps[i].method) << i;
    EXPECT_EQ(requests[i].bodySize, steps[i].body.size()) << i;
  }

  // A time limit of one client does not stay on the thread for the next.
  const Client limited({.timeout = std::chrono::milliseconds(100)});
  EXPECT_TRUE(limited.Do({.method = "GET", .url = url + "/work"}).err);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stub->EnqueueWork(kFn, "item", "");
  });
  auto r = DefaultClient().Do({.method = "GET", .url = url + "/work"});
  later.join();
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.body, "item");
}

TEST(HttpClient, OtherHostsStillFollowTheProxyAfterALoopbackRequest) {
  LocalStub stub;
  LocalStub proxy;
  setenv("http_proxy", proxy.BaseUrl().c_str(), 1);
  const std::string local = stub.BaseUrl() + "/2016-11-01/functions/" + kFn;
  (void)DefaultClient().Do({.method = "POST", .url = local});
  // The proxy answers for the far host; the request must reach it.
  (void)DefaultClient().Do({.method = "GET", .url = "http://far.example/x"});
  (void)DefaultClient().Do({.method = "POST", .url = local});
  unsetenv("http_proxy");
  EXPECT_EQ(stub->GetCounters().requests, 2u);
  const auto viaProxy = proxy->Requests();
  ASSERT_EQ(viaProxy.size(), 1u);
  EXPECT_EQ(viaProxy[0].target, "http://far.example/x");
}

TEST(HttpClient, ManyThreadsShareTheClientAndReuseConnections) {
  LocalStub stub;
  constexpr int kThreads = 16;
  constexpr int kEach = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string payload = std::to_string(t) + "/" + std::to_string(i);
        auto r = DefaultClient().Do({.method = "POST",
                                     .url = stub.BaseUrl() + "/2016-11-01/functions/" + kFn,
                                     .headers = {{"X-Uvq-Invocation-Type", "RequestResponse"}},
                                     .body = payload});
        const std::string id = r.value.headers.Get("X-Uvq-InvocationId");
        auto res = DefaultClient().Do({.method = "GET",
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

TEST(HttpClient, InitLeavesBrokenPipesHarmless) {
  Init();
  struct sigaction sa {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  EXPECT_EQ(sa.sa_handler, SIG_IGN);
}

// Even with SIGPIPE at its default action, a peer that closes while a large
// body is still being written only fails the request.
TEST(HttpClientDeathTest, PeerClosingWhileWritingDoesNotKillTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Init();
        signal(SIGPIPE, SIG_DFL);
        LocalStub stub;  // refuses bodies over 64 MiB and closes at once
        const std::string body(96 << 20, 'x');
        auto r = DefaultClient().Do(
            {.method = "POST", .url = stub.BaseUrl() + "/2016-11-01/functions/f", .body = body});
        std::fprintf(stderr, "done: %s\n", r.err ? "error" : r.value.status.c_str());
        std::exit(0);
      },
      testing::ExitedWithCode(0), "done: ");
}

}  // namespace
}  // namespace commons::http
