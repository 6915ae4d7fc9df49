#include "functions/linkwarden/mqtt/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "functions/linkwarden/config/config.h"
#include "logging/testkit/log_capture.h"

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;
using put = jobQueue::put;
using took = jobQueue::took;

constexpr const char* kFullLine =
    "[ERROR]-MQTT client error: The client {IncomingConn: dev1} failed to submit message.";

class JobQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Init();
    logs = std::make_unique<logging::testkit::LogCapture>(config::LoggerName());
  }

  // What the writer finds, job by job, as it would write it.
  static std::vector<job> TakeAll(jobQueue& q) {
    std::vector<job> out;
    while (q.take([&](job&& j) {
      out.push_back(std::move(j));
      return true;
    }) == took::kSome) {
    }
    return out;
  }

  static std::vector<std::string> Bytes(const std::vector<job>& jobs) {
    std::vector<std::string> out;
    for (const auto& j : jobs) out.push_back(j.m);
    return out;
  }

  // A DISCONNECT whose receipt counts how often it ran.
  static receipt Counting(int& runs) {
    return [&runs] { ++runs; };
  }

  std::unique_ptr<logging::testkit::LogCapture> logs;
};

TEST_F(JobQueueTest, OrdinaryPacketBeyondTheCapacityIsDroppedAndLogged) {
  jobQueue q;
  const auto t0 = jobQueue::Clock::now();
  for (size_t i = 0; i < jobQueue::kCapacity; ++i) {
    ASSERT_EQ(q.submit(std::to_string(i), "dev1", t0), put::kQueued) << i;
  }
  EXPECT_TRUE(logs->Lines().empty());
  EXPECT_EQ(q.submit("dropped", "dev1", t0), put::kFull);
  ASSERT_EQ(logs->Lines().size(), 1u);
  EXPECT_EQ(logs->Lines()[0], kFullLine);

  // The writer takes one: there is room for one more, and only one.
  int taken = 0;
  ASSERT_EQ(q.take([&](job&&) { return ++taken < 1; }), took::kSome);
  EXPECT_EQ(q.submit("late", "dev1", t0), put::kQueued);
  EXPECT_EQ(q.submit("too late", "dev1", t0 + jobQueue::kFullLineInterval), put::kFull);
  EXPECT_EQ(logs->Lines().size(), 2u);

  const auto rest = Bytes(TakeAll(q));
  ASSERT_EQ(rest.size(), jobQueue::kCapacity);
  EXPECT_EQ(rest.front(), "1");
  EXPECT_EQ(rest[rest.size() - 2], std::to_string(jobQueue::kCapacity - 1));
  EXPECT_EQ(rest.back(), "late");
}

// Large packets fill the queue by their bytes long before their number does;
// one that does not fit is dropped as one over the number is, and a smaller
// one that still fits is queued.
TEST_F(JobQueueTest, BytesBeyondTheLimitAreDroppedAndLogged) {
  jobQueue q;
  const auto t0 = jobQueue::Clock::now();
  const std::string big(512 * 1024, 'b');
  constexpr size_t kFit = jobQueue::kMaxBytes / (512 * 1024);
  static_assert(kFit >= 2 && kFit < jobQueue::kCapacity);
  for (size_t i = 0; i < kFit - 1; ++i) ASSERT_EQ(q.submit(big, "dev1", t0), put::kQueued) << i;
  const std::string almost(512 * 1024 - 1, 'a');
  ASSERT_EQ(q.submit(almost, "dev1", t0), put::kQueued);
  EXPECT_EQ(q.submit(big, "dev1", t0), put::kFull);
  EXPECT_EQ(logs->Lines(), std::vector<std::string>{kFullLine});
  EXPECT_EQ(q.submit("1", "dev1", t0), put::kQueued) << "one byte is still free";
  EXPECT_EQ(q.submit("2", "dev1", t0), put::kFull);

  // What the writer takes frees its bytes.
  int taken = 0;
  ASSERT_EQ(q.take([&](job&&) { return ++taken < 1; }), took::kSome);
  EXPECT_EQ(q.submit(big, "dev1", t0), put::kQueued);
  EXPECT_EQ(q.submit("3", "dev1", t0), put::kFull);
  EXPECT_EQ(TakeAll(q).size(), kFit + 1);
  EXPECT_EQ(q.submit(big, "dev1", t0), put::kQueued);
}

// A device that keeps its queue full does not write a line per packet: the
// first dropped packet is logged, then at most one a kFullLineInterval.
TEST_F(JobQueueTest, AQueueThatStaysFullLogsAtABoundedRate) {
  jobQueue q;
  const auto t0 = jobQueue::Clock::now();
  for (size_t i = 0; i < jobQueue::kCapacity; ++i) q.submit("p", "dev1", t0);
  const auto step = jobQueue::kFullLineInterval / 100;
  for (int i = 0; i < 250; ++i) EXPECT_EQ(q.submit("x", "dev1", t0 + i * step), put::kFull);
  // Lines at 0, 100 and 200 steps.
  EXPECT_EQ(logs->Lines(), std::vector<std::string>(3, kFullLine));
  // Another connection's queue has a bound of its own.
  jobQueue other;
  for (size_t i = 0; i < jobQueue::kCapacity; ++i) other.submit("p", "dev2", t0);
  EXPECT_EQ(other.submit("x", "dev2", t0 + step), put::kFull);
  EXPECT_EQ(logs->Lines().size(), 4u);
}

TEST_F(JobQueueTest, DisconnectOfAFullQueueComesBehindEverythingQueuedAndTakesNoRoom) {
  jobQueue q;
  for (size_t i = 0; i + 1 < jobQueue::kCapacity; ++i)
    ASSERT_EQ(q.submit("p", "dev1"), put::kQueued);
  int runs = 0;
  EXPECT_TRUE(q.putDisconnect("D", Counting(runs)));
  // Room is still there for the last ordinary packet, and then none: the
  // DISCONNECT neither took room nor is refused for lack of it.
  EXPECT_EQ(q.submit("last", "dev1"), put::kQueued);
  EXPECT_EQ(q.submit("over", "dev1"), put::kFull);
  int second = 0;
  EXPECT_TRUE(q.putDisconnect("D2", Counting(second)));
  EXPECT_EQ(runs, 0) << "nothing was written yet";

  const auto jobs = TakeAll(q);
  ASSERT_EQ(jobs.size(), jobQueue::kCapacity + 2);
  EXPECT_EQ(jobs[jobQueue::kCapacity - 1].m, "D");
  EXPECT_TRUE(jobs[jobQueue::kCapacity - 1].disconnect);
  EXPECT_EQ(jobs[jobQueue::kCapacity].m, "last");
  EXPECT_EQ(jobs.back().m, "D2");
  // The receipt goes to the writer with its job, to run once it is written.
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(jobs[jobQueue::kCapacity - 1].r);
  jobs[jobQueue::kCapacity - 1].r();
  EXPECT_EQ(runs, 1);
}

// One take hands over jobs in order and ends after a DISCONNECT (nothing
// after it is written in that batch) or when the writer's batch is full.
TEST_F(JobQueueTest, TakeStopsAfterADisconnectOrWhenTheWriterHasEnough) {
  jobQueue q;
  for (const char* p : {"a", "b", "c"}) q.submit(p, "dev1");
  int runs = 0;
  q.putDisconnect("D", Counting(runs));
  q.submit("e", "dev1");

  std::vector<std::string> batch;
  auto upTo = [&](size_t n) {
    batch.clear();
    return q.take([&](job&& j) {
      batch.push_back(j.m);
      return batch.size() < n;
    });
  };
  EXPECT_EQ(upTo(2), took::kSome);
  EXPECT_EQ(batch, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(upTo(10), took::kSome);
  EXPECT_EQ(batch, (std::vector<std::string>{"c", "D"}));
  EXPECT_EQ(upTo(10), took::kSome);
  EXPECT_EQ(batch, (std::vector<std::string>{"e"}));
  EXPECT_EQ(upTo(10), took::kNothing);
}

TEST_F(JobQueueTest, ClosedQueueTakesNothingNewButTheWriterDrainsIt) {
  jobQueue q;
  q.submit("CONNACK", "dev1");
  EXPECT_FALSE(q.closed());
  q.close();
  EXPECT_TRUE(q.closed());

  EXPECT_EQ(q.submit("after", "dev1"), put::kRefused);
  EXPECT_TRUE(logs->Lines().empty()) << "a closed queue drops silently";
  int runs = 0;
  EXPECT_FALSE(q.putDisconnect("D", Counting(runs)));
  EXPECT_EQ(runs, 1) << "nobody will write it: its requester must not wait";

  EXPECT_EQ(Bytes(TakeAll(q)), std::vector<std::string>{"CONNACK"});
  EXPECT_EQ(q.take([](job&&) { return true; }), took::kDrained);
}

TEST_F(JobQueueTest, WriterThatEndsRunsTheOutstandingReceipts) {
  jobQueue q;
  q.submit("p", "dev1");
  int takeOver = 0, terminate = 0, late = 0;
  q.putDisconnect("D1", Counting(takeOver));
  q.putDisconnect("D2", Counting(terminate));
  q.writerEnded();
  EXPECT_EQ(takeOver, 1);
  EXPECT_EQ(terminate, 1);

  EXPECT_FALSE(q.putDisconnect("D3", Counting(late)));
  EXPECT_EQ(late, 1);
  EXPECT_EQ(q.submit("p", "dev1"), put::kRefused);
  EXPECT_TRUE(logs->Lines().empty());
  EXPECT_EQ(q.take([](job&&) { return true; }), took::kDrained);
  // The reader's exit closes it after the writer has gone: nothing changes.
  q.close();
  EXPECT_EQ(q.take([](job&&) { return true; }), took::kDrained);
}

// A packet may skip the queue only when the queue is open and nothing waits
// in it: otherwise it would overtake what was submitted before it.
TEST_F(JobQueueTest, IdleOnlyWhenOpenAndEmpty) {
  struct {
    const char* name;
    void (*prepare)(jobQueue&);
    bool idle;
  } cases[] = {
      {"new", [](jobQueue&) {}, true},
      {"a packet waits", [](jobQueue& q) { q.submit("p", "dev1"); }, false},
      {"a DISCONNECT waits", [](jobQueue& q) { q.putDisconnect("D", nullptr); }, false},
      {"taken again",
       [](jobQueue& q) {
         q.submit("p", "dev1");
         q.take([](job&&) { return true; });
       },
       true},
      {"closed", [](jobQueue& q) { q.close(); }, false},
      {"writer gone", [](jobQueue& q) { q.writerEnded(); }, false},
  };
  for (const auto& c : cases) {
    jobQueue q;
    c.prepare(q);
    EXPECT_EQ(q.idle(), c.idle) << c.name;
  }
}

// Producers on several threads, the writer on another: each producer's
// packets come out whole and in its order.
TEST_F(JobQueueTest, ProducersOnManyThreadsKeepTheirOwnOrder) {
  jobQueue q;
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;  // all fit: nothing is dropped, whatever the timing
  static_assert(kProducers * kEach <= static_cast<int>(jobQueue::kCapacity));
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kEach; ++i) q.submit(std::to_string(p) + ":" + std::to_string(i), "dev1");
    });
  }
  std::vector<int> next(kProducers, 0);
  int seen = 0;
  bool inOrder = true;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (seen < kProducers * kEach && std::chrono::steady_clock::now() < deadline) {
    if (q.take([&](job&& j) {
          const auto colon = j.m.find(':');
          const int p = std::stoi(j.m.substr(0, colon));
          inOrder = inOrder && std::stoi(j.m.substr(colon + 1)) == next[p];
          ++next[p];
          ++seen;
          return true;
        }) == took::kNothing) {
      std::this_thread::yield();
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(seen, kProducers * kEach);
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(logs->Lines().empty());
}

}  // namespace
}  // namespace linkwarden::mqtt
