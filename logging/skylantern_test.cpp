#include "logging/skylantern.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "commons/testkit/eventually.h"
#include "commons/testkit/fake_clock.h"
#include "commons/testkit/scoped_env.h"
#include "private/protocol/json/jsonutil/jsonutil.h"
#include "tools/corestub/testkit.h"

namespace logging {
namespace {

using namespace std::chrono_literals;
using commons::testkit::FakeClock;
using corestub::testkit::FindHeader;
using corestub::testkit::LocalStub;

const std::string kGroup = "/DuskwillowSystem/linkage_warden";
const std::string kLogsPath = "/2016-11-01/skylantern/logs/";

// Time limits of the tests grow by this under the sanitizers.
#if defined(LW_SANITIZE) || defined(LW_TSAN)
constexpr int kSlow = 2;
#else
constexpr int kSlow = 1;
#endif

// A stale-batch timer that never runs out: batches leave when full and on
// Close only, however slowly a test runs.
buffer::Clock NeverStale() {
  buffer::Clock clock;
  clock.monotonic = [] { return std::chrono::steady_clock::time_point{}; };
  return clock;
}

// Sets the container token for one test (nullptr: none).
class Token {
 public:
  explicit Token(const char* value) {
    if (value) {
      env_.Set("KVO_CONTAINER_AUTHORIZATION_TOKEN", value);
    } else {
      env_.Unset("KVO_CONTAINER_AUTHORIZATION_TOKEN");
    }
  }

 private:
  commons::testkit::ScopedEnv env_;
};

record::LogRecordT Info(std::string message, std::chrono::system_clock::time_point at =
                                                 std::chrono::system_clock::now()) {
  return {LogLevel::kInfo, at, "", 0, std::move(message)};
}

std::string Endpoint(const corestub::Server& stub) {
  // BaseUrl is "http://127.0.0.1:<port>"; the appender adds the scheme.
  return stub.BaseUrl().substr(std::string("http://").size()) + "/2016-11-01/skylantern/logs";
}

std::shared_ptr<SkylanternAppender> Make(const std::string& name, SkylanternOptions options) {
  auto made = NewSkylanternAppender("DuskwillowSystem", name, options);
  EXPECT_FALSE(made.err) << made.err.Text();
  return made.value;
}

// An appender whose first send stalls at the stand-in until `limit` gives it
// up; its stale timer runs on the fake clock and no flush tick comes during
// the test.
std::shared_ptr<SkylanternAppender> MakeStalling(LocalStub& stub, FakeClock& clock,
                                                 std::chrono::milliseconds limit,
                                                 size_t bufferSize) {
  stub->Script({.method = "POST", .path = kLogsPath, .stall = true});
  SkylanternOptions options{.endpoint = Endpoint(*stub),
                            .sendTimeLimit = limit,
                            .flushPeriod = std::chrono::hours(1),
                            .bufferSize = bufferSize};
  options.clock.monotonic = clock.MonotonicReader();
  return Make("linkage_warden", options);
}

size_t FailureLines(const std::string& err) {
  size_t n = 0;
  for (size_t at = 0; (at = err.find("Failed to invoke PutLogEvents", at)) != std::string::npos;
       ++at)
    ++n;
  return n;
}

// The messages of each batch the stand-in took, in order.
std::vector<std::vector<std::string>> BatchMessages(LocalStub& stub) {
  std::vector<std::vector<std::string>> batches;
  for (const auto& b : stub->LogBatches()) {
    batches.emplace_back();
    for (const auto& e : b.events) batches.back().push_back(e.message);
  }
  return batches;
}

size_t LogRequests(LocalStub& stub) {
  size_t n = 0;
  for (const auto& r : stub->Requests()) n += r.target.starts_with("/2016-11-01/skylantern/logs");
  return n;
}

TEST(SkylanternAppender, CreationFailures) {
  Token token("tok");
  auto wrongCase = NewSkylanternAppender("duskwillowSystem", "x");
  ASSERT_TRUE(wrongCase.err);
  EXPECT_EQ(wrongCase.err.Text(),
            "invalid componentType, expected: DuskwillowSystem, got: duskwillowSystem");

  for (const char* missing : {static_cast<const char*>(nullptr), ""}) {
    Token none(missing);
    auto made = NewSkylanternAppender("DuskwillowSystem", "x");
    ASSERT_TRUE(made.err);
    EXPECT_EQ(made.err.Text(), "Missing authToken: ");
  }
}

TEST(SkylanternAppender, LogGroupIsACleanedPath) {
  Token token("tok");
  const struct {
    std::string name, group;
  } cases[] = {
      {"linkage_warden", kGroup},
      {"a/./b//c", "/DuskwillowSystem/a/b/c"},
      {"", "/DuskwillowSystem"},
      {"a/../b/", "/DuskwillowSystem/b"},
  };
  for (const auto& c : cases) {
    auto a = Make(c.name, {});
    ASSERT_TRUE(a);
    EXPECT_EQ(a->logGroupName(), c.group) << c.name;
  }
}

// Close sends the batch as one PutLogEvents call with the token, the group,
// the stream and each line with its time in milliseconds.
TEST(SkylanternAppender, BatchOnTheWire) {
  Token token("secret-token");
  LocalStub stub;
  auto a = Make("linkage_warden", {.endpoint = Endpoint(*stub)});
  const auto at = std::chrono::system_clock::time_point{} + 1700000000123456789ns;
  a->LogAppend(Info("first", at));
  a->LogAppend(Info("second", at + 1ms));
  a->Close();

  auto batches = stub->LogBatches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& b = batches[0];
  EXPECT_EQ(FindHeader(b.headers, "Authorization"), "secret-token");
  EXPECT_EQ(FindHeader(b.headers, "X-Uvq-Target"), "Logs_20140328.PutLogEvents");
  ASSERT_EQ(b.events.size(), 2u);
  EXPECT_EQ(b.events[0].message, "[INFO]-first");
  EXPECT_EQ(b.events[0].timestamp, 1700000000123);
  EXPECT_EQ(b.events[1].message, "[INFO]-second");
  EXPECT_EQ(b.events[1].logGroupName, kGroup);
  EXPECT_EQ(b.events[1].logStreamName, "fromDuskwillowAppender");
  EXPECT_EQ(b.body.find("sequenceToken"), std::string::npos);
  bool toSlashPath = false;
  for (const auto& r : stub->Requests()) toSlashPath |= r.target == "/2016-11-01/skylantern/logs/";
  EXPECT_TRUE(toSlashPath) << "the operation's path \"/\" follows the endpoint";
}

// The appender writes the PutLogEvents body itself; the protocol's builder
// is the reference for every byte of it, escapes and absent members included.
TEST(SkylanternAppender, BodyIsWhatTheProtocolBuilds) {
  namespace sl = kvo::service::skylanternlogs;
  using Events = std::vector<std::pair<std::optional<std::string>, std::optional<int64_t>>>;
  struct Case {
    const char* name;
    std::optional<Events> events;
    std::optional<std::string> group, stream, token;
  };
  const Case cases[] = {
      {"two lines", Events{{"[INFO]-first", 1700000000123}, {"[INFO]-second", 1700000000124}},
       kGroup, "fromDuskwillowAppender", std::nullopt},
      {"escapes",
       Events{{"quote \" backslash \\ slash / <tag> & amp", 0},
              {"breaks \n\r\t, controls \x01\x1f\x7f", -1},
              {"multi-byte \xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x98\x80", INT64_MAX},
              {"not UTF-8 \xff\xfe \xc3", INT64_MIN},
              {std::string("nul \0 inside", 13), 5}},
       "/g \"x\"", "s\n", std::nullopt},
      {"absent members",
       Events{{std::nullopt, 7}, {"no time", std::nullopt}, {std::nullopt, std::nullopt}, {"", 0}},
       std::nullopt, std::nullopt, "token"},
      {"no events", std::nullopt, kGroup, "fromDuskwillowAppender", std::nullopt},
      {"empty list", Events{}, kGroup, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    sl::PutLogEventsInput in;
    if (c.events) {
      in.LogEvents.emplace();
      for (const auto& [message, timestamp] : *c.events) {
        auto e = std::make_shared<sl::InputLogEvent>();
        e->Message = message;
        e->Timestamp = timestamp;
        in.LogEvents->push_back(std::move(e));
      }
      in.LogEvents->push_back(nullptr);  // skipped by both
    }
    in.LogGroupName = c.group;
    in.LogStreamName = c.stream;
    in.SequenceToken = c.token;
    auto want = kvo::protocol::jsonutil::BuildJSON(&in);
    ASSERT_FALSE(want.err) << c.name << ": " << want.err.Text();
    EXPECT_EQ(PutLogEventsBody(in), want.value) << c.name;
  }
}

// A line that is not UTF-8 (a device's client identifier, say) must not make
// the whole batch invalid JSON.
TEST(SkylanternAppender, InvalidUTF8DoesNotLoseTheBatch) {
  Token token("tok");
  LocalStub stub;
  auto a = Make("linkage_warden", {.endpoint = Endpoint(*stub)});
  a->LogAppend(Info("client \xff\xfe id"));
  a->LogAppend(Info("plain"));
  testing::internal::CaptureStderr();
  a->Close();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto batches = stub->LogBatches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].events.size(), 2u);
  EXPECT_EQ(batches[0].events[0].message, "[INFO]-client \xef\xbf\xbd\xef\xbf\xbd id");
}

// The 10000th event fills the batch; the next record sends it first and
// starts a new batch with itself.
TEST(SkylanternAppender, FullBatchIsSentBeforeTheNextRecord) {
  Token token("tok");
  LocalStub stub;
  // Neither the send limit nor the stale timer may cut in on a slow machine.
  auto a = Make("linkage_warden",
                {.endpoint = Endpoint(*stub), .sendTimeLimit = 60s, .clock = NeverStale()});
  for (int i = 0; i < 10000; ++i) a->LogAppend(Info("m" + std::to_string(i)));
  EXPECT_EQ(stub->LogBatches().size(), 0u);
  a->LogAppend(Info("next"));
  ASSERT_TRUE(stub->WaitUntil([&] { return stub->LogBatches().size() == 1; }, 60s));
  auto batches = stub->LogBatches();
  EXPECT_EQ(batches[0].events.size(), 10000u);
  EXPECT_EQ(batches[0].events.back().message, "[INFO]-m9999");
  a->Close();
  batches = stub->LogBatches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].events.size(), 1u);
  EXPECT_EQ(batches[1].events[0].message, "[INFO]-next");
}

// One record and nothing else: the flush task sends it once the stale timer
// has run out.
TEST(SkylanternAppender, StaleBatchIsFlushed) {
  Token token("tok");
  LocalStub stub;
  FakeClock clock;
  SkylanternOptions options{.endpoint = Endpoint(*stub), .flushPeriod = 10ms};
  options.clock.monotonic = clock.MonotonicReader();
  auto a = Make("linkage_warden", options);
  a->LogAppend(Info("lonely"));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stub->LogBatches().size(), 0u) << "not stale yet";
  clock.Advance(5s);
  ASSERT_TRUE(stub->WaitUntil([&] { return stub->LogBatches().size() == 1; }, 60s));
  EXPECT_EQ(stub->LogBatches()[0].events.at(0).message, "[INFO]-lonely");
}

// The record that finds the stale timer run out while the due batches are
// full takes the stale batch as soon as there is room: the batch leaves
// then, not once the timer runs out again.
TEST(SkylanternAppender, StaleBatchLeavesOnceThereIsRoomUnderBackPressure) {
  Token token("tok");
  LocalStub stub;
  FakeClock clock;
  auto a = MakeStalling(stub, clock, std::chrono::milliseconds(2000 * kSlow), 2);
  testing::internal::CaptureStderr();
  for (const char* line : {"a1", "a2", "a3"}) a->LogAppend(Info(line));  // a3 takes batch 1
  ASSERT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().stalled == 1; }, 60s));
  for (const char* line : {"b1", "b2"}) a->LogAppend(Info(line));  // b2 takes batch 2 [a3 b1]
  clock.Advance(5s);
  // Finds batch 3 [b2] stale while batch 2 waits its turn: returns once
  // batch 1 is given up.
  a->LogAppend(Info("late"));

  const auto holds = [&](const std::string& line) {
    for (const auto& b : BatchMessages(stub)) {
      if (std::find(b.begin(), b.end(), line) != b.end()) return true;
    }
    return false;
  };
  EXPECT_TRUE(stub->WaitUntil([&] { return holds("[INFO]-b2"); }, 30s * kSlow))
      << "the stale batch waits for the timer's next expiry";
  a->Close();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(BatchMessages(stub), (std::vector<std::vector<std::string>>{
                                     {"[INFO]-a3", "[INFO]-b1"}, {"[INFO]-b2"}, {"[INFO]-late"}}));
}

// A refused batch: exactly one attempt, the failure line on standard error
// naming the group, the batch dropped.
TEST(SkylanternAppender, FailedBatchIsReportedOnceAndDropped) {
  Token token("tok");
  LocalStub stub;
  stub->Script({.method = "POST",
                .path = "/2016-11-01/skylantern/logs/",
                .status = 500,
                .body = R"({"__type":"ServiceUnavailableException","message":"busy"})"});
  auto a = Make("linkage_warden", {.endpoint = Endpoint(*stub)});
  a->LogAppend(Info("lost"));
  testing::internal::CaptureStderr();
  a->Close();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LogRequests(stub), 1u) << "no retries";
  EXPECT_TRUE(err.starts_with("[")) << err;
  // The error's line breaks are written escaped; the reply's text form
  // keeps its own.
  EXPECT_TRUE(
      err.ends_with("Z] Failed to invoke PutLogEvents on local Skylantern, logGroup: " + kGroup +
                    ", error: ServiceUnavailableException: busy\\n\\tstatus code: 500, "
                    "request id: , response: {\n\n}\n"))
      << err;

  // Nothing of the failed batch is sent again: a further Close finds the
  // batch empty, which the client refuses before sending.
  testing::internal::CaptureStderr();
  a->Close();
  const std::string empty = testing::internal::GetCapturedStderr();
  EXPECT_EQ(LogRequests(stub), 1u);
  EXPECT_NE(empty.find("InvalidParameter: 1 validation error(s) found.\\n- minimum field size of "
                       "1, PutLogEventsInput.LogEvents.\\n, response: "),
            std::string::npos)
      << empty;
}

// A log service that takes the connection and never answers costs one
// bounded wait and one dropped batch, not a frozen logging thread.
TEST(SkylanternAppender, StalledServiceCostsOneBoundedWait) {
  Token token("tok");
  LocalStub stub;
  stub->Script({.method = "POST", .path = kLogsPath, .stall = true});

  auto a = Make("linkage_warden", {.endpoint = Endpoint(*stub)});
  a->LogAppend(Info("stuck"));
  testing::internal::CaptureStderr();
  const auto start = std::chrono::steady_clock::now();
  a->Close();
  const auto took = std::chrono::steady_clock::now() - start;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(stub->GetCounters().stalled, 1u);
  // The send waits out its limit, then gives up: bounded, however loaded
  // the machine.
  EXPECT_GE(took, kSendTimeLimit);
  EXPECT_LT(took, kSendTimeLimit + 30s * kSlow);
  EXPECT_NE(err.find("Failed to invoke PutLogEvents on local Skylantern"), std::string::npos)
      << err;
}

// Batches are sent by the flush task while others log: threads that log
// concurrently lose nothing, and each thread's lines arrive in its order.
TEST(SkylanternAppender, ConcurrentLinesArriveInOrderAndNoneIsLost) {
  Token token("tok");
  LocalStub stub;
  auto a = Make("linkage_warden", {.endpoint = Endpoint(*stub), .bufferSize = 50});
  constexpr int kThreads = 4, kEach = 600;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        a->LogAppend(Info(std::to_string(t) + ":" + std::to_string(i)));
    });
  }
  for (auto& t : threads) t.join();
  a->Close();
  std::vector<int> next(kThreads, 0);
  size_t events = 0;
  for (const auto& b : BatchMessages(stub)) {
    EXPECT_LE(b.size(), 50u);
    for (const auto& message : b) {
      const std::string line = message.substr(std::string("[INFO]-").size());
      const int t = std::stoi(line.substr(0, line.find(':')));
      const int i = std::stoi(line.substr(line.find(':') + 1));
      ASSERT_EQ(i, next[t]) << "thread " << t << " out of order or lost";
      ++next[t];
      ++events;
    }
  }
  EXPECT_EQ(events, size_t{kThreads * kEach});
}

// While the log service stalls, logging goes on into the next batches; only
// a thread that finds a batch due while one is sent and another waits holds
// on (with those that come after it), and no longer than one send's time
// limit. Every batch taken is tried once and reported.
TEST(SkylanternAppender, StalledSendHoldsUpNoLoggingThread) {
  Token token("tok");
  corestub::Options o;
  o.port = 0;
  o.stallLogs = true;
  corestub::Server stub(o);
  ASSERT_FALSE(stub.Start());
  // Long enough that scheduling delays stay a small part of it.
  const auto kLimit = std::chrono::milliseconds(5000 * kSlow);
  auto a = Make("linkage_warden", {.endpoint = Endpoint(stub),
                                   .sendTimeLimit = kLimit,
                                   .bufferSize = 10,
                                   .clock = NeverStale()});
  using Clock = std::chrono::steady_clock;
  testing::internal::CaptureStderr();
  for (int i = 0; i < 10; ++i) a->LogAppend(Info("b1"));
  // The 11th line takes batch 1 for sending, which stalls.
  auto start = Clock::now();
  for (int i = 0; i < 10; ++i) a->LogAppend(Info("b2"));
  for (int i = 0; i < 10; ++i) a->LogAppend(Info("b3"));  // takes batch 2: it waits its turn
  EXPECT_LT(Clock::now() - start, kLimit / 2) << "a logging thread waited for the stalled send";
  ASSERT_TRUE(stub.WaitUntil([&] { return stub.GetCounters().stalled == 1; }, 60s));

  // Batch 3 is due while batch 1 is sent and batch 2 waits: this one line
  // waits until batch 1 is given up, not for batch 2 as well.
  start = Clock::now();
  a->LogAppend(Info("b4"));
  const auto waited = Clock::now() - start;
  EXPECT_LT(waited, kLimit + kLimit / 2);

  // Batch 2 stalls in turn; then the service goes away, and that send and
  // the rest fail at once.
  ASSERT_TRUE(stub.WaitUntil([&] { return stub.GetCounters().stalled == 2; }, 60s));
  stub.Stop();
  a->Close();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(FailureLines(err), 4u) << err;  // batches 1, 2 and 3, and Close's
}

// A reply far larger than any PutLogEvents reply fails its batch as soon as
// it passes the cap, instead of being read and decoded at length: the
// failure is written, the next batches go through, and the threads that log
// meanwhile are not held up.
TEST(SkylanternAppender, OversizedReplyFailsItsBatchAtOnce) {
  Token token("tok");
  LocalStub stub;
  // Well-formed, so that read whole it would be decoded and taken.
  constexpr size_t kDepth = size_t{4} << 20;
  stub->Script({.method = "POST",
                .path = kLogsPath,
                .status = 200,
                .body = "{\"zz\":" + std::string(kDepth, '[') + std::string(kDepth, ']') + "}"});
  const auto kLimit = std::chrono::milliseconds(10000 * kSlow);
  auto a = Make("linkage_warden", {.endpoint = Endpoint(*stub),
                                   .sendTimeLimit = kLimit,
                                   .bufferSize = 10,
                                   .clock = NeverStale()});
  testing::internal::CaptureStderr();
  constexpr int kThreads = 2, kEach = 95;
  std::atomic<int64_t> longestNs{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const auto start = std::chrono::steady_clock::now();
        a->LogAppend(Info(std::to_string(t) + ":" + std::to_string(i)));
        const int64_t ns = (std::chrono::steady_clock::now() - start).count();
        int64_t seen = longestNs.load();
        while (ns > seen && !longestNs.compare_exchange_weak(seen, ns)) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  a->Close();
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_EQ(FailureLines(err), 1u) << err.substr(0, 2000);
  EXPECT_NE(err.find("error: RequestError: send request failed"), std::string::npos) << err;
  EXPECT_LT(err.size(), 4 * kMaxQuotedBytes);
  size_t delivered = 0;
  for (const auto& b : BatchMessages(stub)) delivered += b.size();
  EXPECT_EQ(delivered, size_t{kThreads * kEach} - 10) << "only the first batch is lost";
  EXPECT_LT(std::chrono::nanoseconds(longestNs.load()), kLimit / 2)
      << "a logging thread waited for the reply";
}

// Text from the service reaches standard error bounded and on one line:
// control characters escaped, the error cut after kMaxQuotedBytes, and the
// reply's text form cut as well.
TEST(SkylanternAppender, FailureLineIsBoundedAndEscaped) {
  Token token("tok");
  std::string noisy;
  while (noisy.size() < 60000) noisy += R"(\u001b[31mred\n\r\tbell\u0007del\u007fcsi\u009b )";
  std::string huge;
  while (huge.size() < (size_t{10} << 20)) huge += noisy;
  const struct {
    std::string name;
    int status;
    std::string body;
    std::string errorStart;  // what the error text begins with
    bool longResponse;
  } cases[] = {
      {"long service message", 400,
       R"({"__type":"ns#ThrottlingException","message":")" + noisy + R"("})",
       "ThrottlingException: \\x1b[31mred\\n\\r\\tbell\\x07del\\x7fcsi\\u009b ", false},
      {"service message past the reply cap", 400,
       R"({"__type":"ns#ThrottlingException","message":")" + huge + R"("})",
       "RequestError: send request failed", false},
      {"long token in a reply that fails to decode", 200,
       R"({"nextSequenceToken":")" + std::string(60000, 't') + R"(","rejectedLogEventsInfo":7})",
       "SerializationError: failed decoding JSON RPC response", true},
  };
  for (const auto& c : cases) {
    LocalStub stub;
    stub->Script({.method = "POST", .path = kLogsPath, .status = c.status, .body = c.body});
    // The time limit stays out of the way: the failures here are the reply's.
    auto a = Make("linkage_warden", {.endpoint = Endpoint(*stub), .sendTimeLimit = 60s});
    a->LogAppend(Info("lost"));
    testing::internal::CaptureStderr();
    a->Close();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(FailureLines(err), 1u) << c.name;

    const size_t errorAt = err.find(", error: ");
    const size_t responseAt = err.find(", response: ");
    ASSERT_NE(errorAt, std::string::npos) << c.name;
    ASSERT_NE(responseAt, std::string::npos) << c.name;
    const std::string error = err.substr(errorAt + 9, responseAt - errorAt - 9);
    const std::string response = err.substr(responseAt + 12);
    EXPECT_TRUE(error.starts_with(c.errorStart)) << c.name << ": " << error.substr(0, 300);
    EXPECT_LE(error.size(), kMaxQuotedBytes + 40) << c.name;
    for (unsigned char ch : error) {
      ASSERT_TRUE(ch >= 0x20 && ch != 0x7f) << c.name << ": raw control byte " << int(ch);
    }
    EXPECT_EQ(error.find("\xc2\x9b"), std::string::npos) << c.name;
    EXPECT_LE(response.size(), kMaxQuotedBytes + 40) << c.name;
    EXPECT_TRUE(response.ends_with("\n")) << c.name;
    if (c.longResponse) {
      EXPECT_TRUE(response.starts_with("{\n  NextSequenceToken: \"tttt")) << c.name << response;
      EXPECT_NE(response.find("more bytes)"), std::string::npos) << c.name;
    }
  }
}

// Records enter the batches in the order their threads took the buffer
// lock, also when the first of them has to wait for room: a later thread
// whose record would not make the batch due does not slip in ahead of it.
TEST(SkylanternAppender, RecordsKeepTheOrderTheirThreadsTookTheLock) {
  Token token("tok");
  LocalStub stub;
  FakeClock clock;
  // Batch 1 stalls this long: the time the two threads have to line up.
  const auto kLimit = std::chrono::milliseconds(4000 * kSlow);
  auto a = MakeStalling(stub, clock, kLimit, 10);
  testing::internal::CaptureStderr();
  // Batch 1 is sent and stalls; batch 2 waits for its turn.
  for (int i = 0; i < 11; ++i) a->LogAppend(Info("b1"));
  ASSERT_TRUE(stub->WaitUntil([&] { return stub->GetCounters().stalled == 1; }, 60s));
  for (int i = 0; i < 10; ++i) a->LogAppend(Info("b2"));
  // The stale timer runs out: the next record finds batch 3 due, and the one
  // after it finds the timer restarted.
  clock.Advance(5s);

  // Both threads end once batch 1 is given up, whatever is checked here.
  std::thread first([&] { a->LogAppend(Info("first")); });
  EXPECT_TRUE(commons::testkit::Eventually([&] { return a->waitingThreads() == 1; }, kLimit))
      << "the first thread waits for room";
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    a->LogAppend(Info("second"));
    secondDone = true;
  });
  EXPECT_TRUE(commons::testkit::Eventually([&] { return secondDone || a->waitingThreads() == 2; }, 60s));
  first.join();
  second.join();
  a->Close();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(FailureLines(err), 1u) << "batch 1 only: " << err;

  std::vector<std::string> lines;
  for (const auto& b : BatchMessages(stub)) lines.insert(lines.end(), b.begin(), b.end());
  const auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_LT(at("[INFO]-first"), at("[INFO]-second"));
}

}  // namespace
}  // namespace logging
