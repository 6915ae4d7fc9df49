/*
 * Tests tessel::runtime against a local core stub: the decoding table of parseClientContext and
 * its logging, RunOnce's cycle of fetch, handle and post with a recording handler, the timing of
 * AfterAnswer, how DefaultRuntime reads the environment, and, in child worker processes, the retry
 * budget and the SIGTERM behaviour of StartWork. RunOnceTest gives each test a fresh stub, a
 * capture of the SDK logger and a Runtime whose IPC client sends the token "tok". Work is queued
 * with EnqueueWork and failures are set up with Script. What the runtime posted is read back
 * through WorkResults and HandlerErrors.
 */
#include "tessel/runtime/runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <regex>

#include "commons/testkit/child.h"
#include "commons/testkit/scoped_env.h"
#include "commons/testkit/sockets.h"
#include "commons/text/strings.h"
#include "ipcsdk/config/config.h"
#include "logging/testkit/log_capture.h"
#include "tools/corestub/testkit.h"

namespace tessel::runtime {
namespace {

using commons::testkit::Child;
using corestub::testkit::LocalStub;
using logging::testkit::LogCapture;
using namespace std::chrono_literals;

// The function the stub queues work under; kWorkPath is the path the runtime both fetches work
// from and posts answers to.
const std::string kFn = "krn:kvo:tessel:::function:Gateway";
const std::string kWorkPath = "/2016-11-01/functions/" + kFn + "/work";

std::string B64(std::string_view s) {
  return commons::text::Base64Encode(s);
}

// An empty header decodes to nothing and logs nothing, and every other case is valid Base64, so
// the log must stay empty throughout.
TEST(ParseClientContext, Table) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    std::string header;
    Map want;
  };
  // "exact match first" shows that a lowercase "custom" wins over "CUSTOM" wherever it appears,
  // and "line breaks in Base64" shows that CR and LF inside the text are skipped.
  const Case cases[] = {
      {"absent", "", {}},
      {"device message",
       B64(R"({"custom":{"source":"client/dev-1","subject":"t/a"}})"),
       {{"source", "client/dev-1"}, {"subject", "t/a"}}},
      {"capital C", B64(R"({"Custom":{"a":"b"}})"), {{"a", "b"}}},
      {"exact match first", B64(R"({"CUSTOM":{"a":"b"},"custom":{"c":"d"}})"), {{"c", "d"}}},
      {"other members ignored", B64(R"({"other":1,"custom":{"a":"b"},"x":[1]})"), {{"a", "b"}}},
      {"non-text members skipped",
       B64(R"({"custom":{"a":"b","n":5,"o":{},"l":["x"],"z":"y","t":true}})"),
       {{"a", "b"}, {"z", "y"}}},
      {"custom not an object", B64(R"({"custom":"text"})"), {}},
      {"custom null", B64(R"({"custom":null})"), {}},
      {"not an object", B64(R"(["custom"])"), {}},
      {"not JSON", B64("hello"), {}},
      {"JSON cut short", B64(R"({"custom":{"a":"b"})"), {}},
      {"escapes",
       B64(R"({"custom":{"subject":"a\u002fb \u00e9"}})"),
       {{"subject", "a/b \xc3\xa9"}}},
      {"line breaks in Base64", "eyJjdXN0b20iOnsi\r\nYSI6ImIifX0=\n", {{"a", "b"}}},
  };
  LogCapture logs(ipcsdk::config::LoggerName());
  for (const auto& c : cases) {
    EXPECT_EQ(parseClientContext(c.header).Custom(), c.want) << c.name;
  }
  EXPECT_TRUE(logs.Lines().empty()) << "only text that is not Base64 is logged";
}

TEST(ParseClientContext, TextThatIsNotBase64IsLogged) {
  LogCapture logs(ipcsdk::config::LoggerName());
  EXPECT_TRUE(parseClientContext("!!").Custom().empty());
  // The log line quotes the header as it was given.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[ERROR]-Failed to decode client context: !!"});
}

// A header is outside input of any length and any bytes: its line quotes a
// bounded prefix, escaped so that it can neither break the line nor steer a
// terminal.
TEST(ParseClientContext, LoggedTextIsCutAndEscaped) {
  LogCapture logs(ipcsdk::config::LoggerName());
  // Control bytes come first and a long tail follows, so the quote is both escaped and cut at
  // kMaxQuotedContextBytes.
  const std::string header = "\x01\n\x1b[2J" + std::string(100000, '!');
  EXPECT_TRUE(parseClientContext(header).Custom().empty());
  // The limit counts input bytes: the six leading bytes (\x01, \n, ESC, '[', '2', 'J') each count
  // once, though escaping makes three of them longer. That leaves 1024 - 6 = 1018 '!' before the
  // "..." that marks the cut.
  const std::string kept =
      "\\x01\\n\\x1b[2J" + std::string(kMaxQuotedContextBytes - 6, '!') + "...";
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[ERROR]-Failed to decode client context: " + kept});
}

// JSON text that is not UTF-8 is read by no JSON reader, but unlike text
// that is no JSON at all it was meant to carry values: the context says so.
TEST(ParseClientContext, JSONThatIsNotUTF8IsTold) {
  struct Case {
    const char* name;
    std::string json;
    bool notUTF8;
  };
  // Raw JSON is Base64-encoded so that only the UTF-8 check can reject it; "not JSON" is valid
  // UTF-8, so it yields an empty context without the flag.
  const Case cases[] = {
      {"invalid byte in a value", "{\"custom\":{\"subject\":\"a\xff\",\"deviceId\":\"d\"}}", true},
      {"cut sequence in a key", "{\"custom\":{\"\xc3\":\"x\"}}", true},
      {"overlong encoding", "{\"custom\":{\"subject\":\"\xc0\xaf\"}}", true},
      {"valid UTF-8", "{\"custom\":{\"subject\":\"\xc3\xa9\"}}", false},
      {"not JSON", "hello", false},
  };
  LogCapture logs(ipcsdk::config::LoggerName());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const clientContext cc = parseClientContext(B64(c.json));
    EXPECT_EQ(cc.NotUTF8(), c.notUTF8);
    // A context flagged as not UTF-8 carries no values, even for members that were well formed.
    if (c.notUTF8) {
      EXPECT_TRUE(cc.Custom().empty());
    }
  }
  // Neither bad UTF-8 nor malformed JSON is logged.
  EXPECT_TRUE(logs.Lines().empty());
}

// Records what it was given; answers with `answer`.
class RecordingHandler final : public WorkHandler {
 public:
  // One Handle call as the handler saw it, copied so that it outlives the Context.
  struct Call {
    std::string payload, id, function;
    std::map<std::string, std::string> custom;
  };
  // By default the reply is the payload with "re:" put in front; tests replace this to fail, to
  // throw, or to queue AfterAnswer work.
  std::function<Result<std::vector<uint8_t>>(const std::string&)> answer =
      [](const std::string& p) {
        const std::string out = "re:" + p;
        return Result<std::vector<uint8_t>>{{out.begin(), out.end()}, {}};
      };
  std::vector<Call> calls;

  Result<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& payload,
                                      const Context& ctx) override {
    const std::string p(payload.begin(), payload.end());
    calls.push_back({p, ctx.KvoRequestId(), ctx.FunctionName(), ctx.ClientContext().Custom()});
    return answer(p);
  }
};

// Members are built in declaration order, so the stub exists before the Runtime's client asks for
// its BaseUrl.
class RunOnceTest : public ::testing::Test {
 protected:
  LocalStub stub;
  LogCapture logs{ipcsdk::config::LoggerName()};
  Runtime rt{ipcclient::NewClient(stub.BaseUrl(), "tok"), kFn};
  RecordingHandler handler;
};

TEST_F(RunOnceTest, HandsTheItemToTheHandlerAndPostsItsResult) {
  // The handler receives the custom members keyed in sorted order, which the std::map comparison
  // below expects.
  const std::string id =
      stub->EnqueueWork(kFn, "hello", B64(R"({"custom":{"subject":"s","deviceId":"d"}})"));
  ASSERT_FALSE(rt.RunOnce(handler));
  ASSERT_EQ(handler.calls.size(), 1u);
  EXPECT_EQ(handler.calls[0].payload, "hello");
  EXPECT_EQ(handler.calls[0].id, id);
  EXPECT_EQ(handler.calls[0].function, kFn);
  EXPECT_EQ(handler.calls[0].custom,
            (std::map<std::string, std::string>{{"deviceId", "d"}, {"subject", "s"}}));
  auto results = stub->WorkResults();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].invocationId, id);
  EXPECT_EQ(results[0].body, "re:hello");
  // A successful cycle writes nothing to the log.
  EXPECT_TRUE(logs.Lines().empty());
}

TEST_F(RunOnceTest, HandlerErrorIsPostedAsHandledAndTheNextItemFollows) {
  handler.answer = [](const std::string& p) {
    if (p == "bad")
      return Result<std::vector<uint8_t>>{{'d', 'r', 'o', 'p'}, commons::errors::New("no <way>")};
    return Result<std::vector<uint8_t>>{{'o', 'k'}, {}};
  };
  const std::string bad = stub->EnqueueWork(kFn, "bad", "");
  const std::string good = stub->EnqueueWork(kFn, "good", "");
  // Each item takes its own RunOnce call, and a posted handler error still counts as success for
  // RunOnce.
  ASSERT_FALSE(rt.RunOnce(handler));
  ASSERT_FALSE(rt.RunOnce(handler));
  auto errs = stub->HandlerErrors();
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].invocationId, bad);
  EXPECT_EQ(errs[0].functionError, "Handled");
  EXPECT_EQ(errs[0].body, R"({"errorMessage":"no \u003cway\u003e"})");
  auto results = stub->WorkResults();
  ASSERT_EQ(results.size(), 1u) << "the failed item's result bytes are dropped";
  EXPECT_EQ(results[0].invocationId, good);
  EXPECT_EQ(results[0].body, "ok");
}

TEST_F(RunOnceTest, ThrowingHandlerFailsOnlyItsItem) {
  handler.answer = [](const std::string&) -> Result<std::vector<uint8_t>> {
    // The exception's what() text becomes the posted error message.
    throw std::runtime_error("thrown");
  };
  stub->EnqueueWork(kFn, "x", "");
  // RunOnce reports no error because posting the failure succeeded.
  ASSERT_FALSE(rt.RunOnce(handler));
  ASSERT_EQ(stub->HandlerErrors().size(), 1u);
  EXPECT_EQ(stub->HandlerErrors()[0].body, R"({"errorMessage":"thrown"})");
}

TEST_F(RunOnceTest, FailedFetchIsLoggedAndNothingIsHandled) {
  // A 503 on the fetch makes RunOnce return before the handler runs, and RunOnce logs it once.
  stub->Script({.method = "GET", .path = kWorkPath, .status = 503});
  Error err = rt.RunOnce(handler);
  // The error text comes from the IPC client, with the function name in front.
  EXPECT_EQ(err.Text(), "[" + kFn + "]: response status code: 503 Service Unavailable");
  EXPECT_TRUE(handler.calls.empty());
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[ERROR]-failed to get work item: " + err.Text()});
}

TEST_F(RunOnceTest, FailedAnswerFailsTheAttempt) {
  stub->EnqueueWork(kFn, "x", "");
  // Only the post fails: the handler has already run once, and the 500 comes back from RunOnce.
  stub->Script({.method = "POST", .path = kWorkPath, .status = 500});
  Error err = rt.RunOnce(handler);
  EXPECT_EQ(err.Text(), "[" + kFn + "]: response status code: 500 Internal Server Error");
  EXPECT_EQ(handler.calls.size(), 1u);
}

// Work a handler leaves for after its answer runs once, after the handler
// has returned and before RunOnce does, whether the answer is a result, a
// handler error or could not be posted; outside a handler it runs at once.
TEST_F(RunOnceTest, WorkLeftForAfterTheAnswerRunsOnce) {
  struct Case {
    const char* name;
    bool handlerFails;
    int postStatus;
  } cases[] = {{"result", false, 200}, {"handler error", true, 200}, {"post refused", false, 500}};
  for (const auto& c : cases) {
    int runs = 0;
    int runsWhenHandlerReturned = -1;
    handler.answer = [&](const std::string&) {
      AfterAnswer([&] { ++runs; });
      // Read after AfterAnswer has returned: a value of 0 shows the work was deferred, not run
      // inside the call.
      runsWhenHandlerReturned = runs;
      return Result<std::vector<uint8_t>>{
          {}, c.handlerFails ? commons::errors::New("failed") : Error{}};
    };
    stub->EnqueueWork(kFn, "x", "");
    // Only the refused case sets up a failing POST.
    if (c.postStatus != 200) stub->Script({.method = "POST", .path = kWorkPath, .status = c.postStatus});
    const Error err = rt.RunOnce(handler);
    EXPECT_EQ(static_cast<bool>(err), c.postStatus != 200) << c.name;
    EXPECT_EQ(runsWhenHandlerReturned, 0) << c.name;
    // The work runs exactly once, even when the post failed.
    EXPECT_EQ(runs, 1) << c.name;
  }
  int runs = 0;
  // Outside any handler t_afterAnswer is null, so the work runs before AfterAnswer returns.
  AfterAnswer([&] { ++runs; });
  EXPECT_EQ(runs, 1);
}

// DefaultRuntime is built on first use from MY_FUNCTION_KRN, so the variable is set before the
// first call; every later call returns the same object.
TEST(DefaultRuntime, ServesTheFunctionNamedByTheEnvironment) {
  commons::testkit::ScopedEnv env({{"MY_FUNCTION_KRN", kFn}});
  EXPECT_EQ(DefaultRuntime().FunctionName(), kFn);
  EXPECT_EQ(&DefaultRuntime(), &DefaultRuntime());
}

// Environment for a worker: the function name and the token the IPC client reads, plus any
// sanitizer options, so that a sanitized build keeps them in the child.
std::map<std::string, std::string> WorkerEnv() {
  std::map<std::string, std::string> env{{"MY_FUNCTION_KRN", kFn},
                                         {"KVO_CONTAINER_AUTHORIZATION_TOKEN", "tok"}};
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env[keep] = v;
  }
  return env;
}

// Overlapping matches are counted too, because each search resumes one byte after the previous
// hit.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(RuntimeProcess, IpcServerDownEndsWithFatalAfterTheRetryBudget) {
  // A port nothing listens on, so every fetch fails at once.
  const std::string base = "http://127.0.0.1:" + std::to_string(commons::testkit::UnusedPort());
  Child worker({RUNTIME_TEST_WORKER, "--base", base}, WorkerEnv());
  // The worker must exit by itself: once the retry budget is spent, log().Fatal ends it with
  // status 1.
  auto status = worker.WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << worker.Output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << *status;
  const std::string out = worker.Output();
  std::smatch m;
  // The worker logs with the debug switch on: "[LEVEL]-file:line,message".
  const std::regex fatal(
      R"(\[FATAL\]-runtime\.cpp:\d+,the requested task has timed out, taskName: (\S+), haveTried: (\d+) out of 10, )"
      R"(totalWaitTime: (\S+), multiplier: 50, backoffCoefficient: 2, jitterEnabled: true, )"
      R"(retryErrors: \[(.*)\]\n)");
  // Matches the Fatal line for Retry's error: the tries made out of 10, the multiplier 50 and
  // coefficient 2 passed to Retry, jitter on, and the list of each try's error.
  ASSERT_TRUE(std::regex_search(out, m, fatal)) << out;
  EXPECT_EQ(m[1], kFn);
  const size_t tried = std::stoul(m[2]);
  EXPECT_GE(tried, 1u);
  EXPECT_LE(tried, 10u);
  // Every attempt failed at once and was logged by the client and the loop.
  EXPECT_EQ(Count(out, ",failed to get work item: Get \"" + base + kWorkPath + "\": "), tried);
  EXPECT_EQ(Count(out, ",[" + kFn + "]: Failed to get work item: "), tried);
  // The error list has ten slots, and each try that never happened prints as <nil>.
  EXPECT_EQ(Count(m[4].str(), "<nil>"), 10 - tried);
  // The worker logs at debug level, so the start line from StartWork appears.
  EXPECT_TRUE(out.find("[DEBUG]-") != std::string::npos &&
              out.find("is working ...") != std::string::npos);
}

TEST(RuntimeProcess, SigtermEndsStartWorkOnlyAndTheProcessKeepsServing) {
  LocalStub stub;
  Child worker({RUNTIME_TEST_WORKER, "--base", stub.BaseUrl()}, WorkerEnv());
  // Results and handler errors are counted together, because one item is made to fail.
  auto handled = [&](size_t n) {
    return stub->WaitUntil(
        [&] { return stub->WorkResults().size() + stub->HandlerErrors().size() >= n; }, 10s);
  };
  stub->EnqueueWork(kFn, "one", "");
  ASSERT_TRUE(handled(1)) << worker.Output();

  worker.Signal(SIGTERM);
  // The worker prints "StartWork returned" once StartWork comes back, and that line must directly
  // follow the runtime's stop line.
  ASSERT_TRUE(worker.WaitForOutput("StartWork returned", 10s)) << worker.Output();
  EXPECT_NE(worker.Output().find("Caught signal terminated. Stopping runtime.\nStartWork returned"),
            std::string::npos)
      << worker.Output();
  // The second SIGTERM reaches the same handler and changes nothing.
  worker.Signal(SIGTERM);
  stub->EnqueueWork(kFn, "two", "");
  stub->EnqueueWork(kFn, "fail", "");
  ASSERT_TRUE(handled(3)) << worker.Output();
  // The worker is still running after the second signal and two more items.
  EXPECT_TRUE(worker.Running()) << worker.Output();
  auto results = stub->WorkResults();
  ASSERT_EQ(results.size(), 2u);
  // results[1] is the second item: the worker's handler puts "handled:" in front of the payload
  // and fails the item "fail".
  EXPECT_EQ(results[1].body, "handled:two");
  ASSERT_EQ(stub->HandlerErrors().size(), 1u);
  EXPECT_EQ(stub->HandlerErrors()[0].body, R"({"errorMessage":"handler failed"})");
  // StartWork returned only once, despite the two signals.
  EXPECT_EQ(Count(worker.Output(), "StartWork returned"), 1u);
  for (const auto& r : stub->Requests()) {
    // Every request carried the token from WorkerEnv as its Authorization header.
    EXPECT_EQ(corestub::testkit::FindHeader(r.headers, "Authorization"), "tok");
  }
}

}  // namespace
}  // namespace tessel::runtime
