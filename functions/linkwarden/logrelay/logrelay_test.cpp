#include "functions/linkwarden/logrelay/logrelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commons/testkit/scoped_env.h"
#include "logging/skylantern.h"
#include "logging/testkit/log_capture.h"
#include "tools/corestub/testkit.h"

namespace linkwarden::logrelay {
namespace {

using namespace std::chrono_literals;

// Loggers of their own, so that the cases do not see each other's records.
std::string OrderName() {
  return "logrelay-order";
}
std::string StraightName() {
  return "logrelay-straight";
}
std::string StallName() {
  return "logrelay-stall";
}
std::string GateName() {
  return "logrelay-gate";
}
std::string FatalName() {
  return "logrelay-fatal";
}
std::string TimedName() {
  return "logrelay-timed";
}
PackageLogger orderLog{OrderName};
PackageLogger straightLog{StraightName};
PackageLogger stallLog{StallName};
PackageLogger gateLog{GateName};
PackageLogger fatalLog{FatalName};
PackageLogger timedLog{TimedName};

template <class F>
void OnRelayedThread(F f) {
  std::thread([&] {
    RelayThisThread();
    f();
  }).join();
}

TEST(LogRelay, RelayedRecordsArriveInOrderWithTheirLevels) {
  logging::testkit::LogCapture logs(OrderName());
  OnRelayedThread([] {
    for (int i = 0; i < 100; ++i) orderLog().Error("record %d of %s", i, std::string("the loop"));
    orderLog().Info("last");
  });
  ASSERT_TRUE(Relay::Get().Drain(60s));
  std::vector<std::string> want;
  for (int i = 0; i < 100; ++i)
    want.push_back("[ERROR]-record " + std::to_string(i) + " of the loop");
  want.push_back("[INFO]-last");
  EXPECT_EQ(logs.Lines(), want);
}

// Other threads write their records themselves, before the call returns.
TEST(LogRelay, OtherThreadsLogStraight) {
  logging::testkit::LogCapture logs(StraightName());
  EXPECT_FALSE(Relayed());
  straightLog().Warn("direct %d", 1);
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"[WARN]-direct 1"});
}

// An appender that holds every record until it is let go, as a log
// service that stops answering holds the thread that sends a batch.
class StallingAppender final : public logging::LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  commons::errors::Error ReloadConfig(const logging::configenv::ExecutionConfig*) override {
    return {};
  }
  void LogAppend(const logging::record::LogRecordT&) override {
    std::unique_lock lock(mu_);
    ++seen_;
    entered_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // False when no record came within 30 s.
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    return entered_.wait_for(lock, 30s, [&] { return seen_ > 0; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  size_t Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_, entered_;
  bool open_ = false;
  size_t seen_ = 0;
};

// Lets the output go however the case ends, so that no thread stays stuck
// behind it.
struct OpenOnExit {
  StallingAppender& stall;
  ~OpenOnExit() { stall.Open(); }
};

// While the output is stuck, a relayed thread still logs without waiting:
// what does not fit the queue is dropped and counted, the rest is written
// once the output moves again.
TEST(LogRelay, ARelayedThreadNeverWaitsForTheOutput) {
  auto stall = std::make_shared<StallingAppender>();
  ASSERT_FALSE(logging::GetLogger(StallName()).AddAppender("stall", stall));
  const uint64_t droppedBefore = Relay::Get().Dropped();
  constexpr size_t kFlood = Relay::kMaxRecords * 3;

  OnRelayedThread([] { stallLog().Error("first"); });
  ASSERT_TRUE(stall->WaitEntered());  // the relay's thread is stuck in the output now
  auto flood = std::async(std::launch::async, [] {
    OnRelayedThread([] {
      for (size_t i = 0; i < kFlood; ++i) stallLog().Error("flood %d", i);
    });
  });
  // Destroyed before flood, whose destructor waits for its thread: a failed
  // assertion below must not leave that thread stuck behind the output.
  OpenOnExit openOnExit{*stall};
  ASSERT_EQ(flood.wait_for(60s), std::future_status::ready) << "a relayed thread waited";
  const uint64_t dropped = Relay::Get().Dropped() - droppedBefore;
  EXPECT_GE(dropped, kFlood - Relay::kMaxRecords);

  stall->Open();
  ASSERT_TRUE(Relay::Get().Drain(60s));
  EXPECT_EQ(stall->Seen(), 1 + kFlood - dropped);
}

// Keeps the records it is handed.
class KeepingAppender final : public logging::LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  commons::errors::Error ReloadConfig(const logging::configenv::ExecutionConfig*) override {
    return {};
  }
  void LogAppend(const logging::record::LogRecordT& r) override {
    std::lock_guard lock(mu_);
    kept_.push_back(r);
  }
  std::vector<logging::record::LogRecordT> Records() {
    std::lock_guard lock(mu_);
    return kept_;
  }

 private:
  std::mutex mu_;
  std::vector<logging::record::LogRecordT> kept_;
};

// A record waiting behind others carries the time of its call, not the
// later time at which the relay's thread writes it; and it is written by
// that thread, not during the call.
TEST(LogRelay, ARecordQueuedBehindABacklogKeepsTheTimeOfItsCall) {
  auto gate = std::make_shared<StallingAppender>();
  ASSERT_FALSE(logging::GetLogger(GateName()).AddAppender("gate", gate));
  auto kept = std::make_shared<KeepingAppender>();
  ASSERT_FALSE(logging::GetLogger(TimedName()).AddAppender("kept", kept));
  std::chrono::system_clock::time_point before, after;
  size_t keptAtReturn = 0;
  // Destroyed after openOnExit: a call stuck in the output must be let go
  // before its thread is waited for.
  std::future<void> call;
  OpenOnExit openOnExit{*gate};

  call = std::async(std::launch::async, [&] {
    OnRelayedThread([&] {
      gateLog().Info("ahead");
      before = std::chrono::system_clock::now();
      timedLog().Warn("queued %d of %s", 7, std::string("the loop"));
      after = std::chrono::system_clock::now();
      keptAtReturn = kept->Records().size();
    });
  });
  ASSERT_TRUE(gate->WaitEntered());
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "a relayed call waited for the output";
  // The relay's thread is held in the output, so nothing behind "ahead" can
  // have been written yet: a record in the appender now was written by the
  // call itself.
  EXPECT_EQ(keptAtReturn, 0u) << "the record was written during the call";
  // Whatever the clock's grain, a record stamped when it is written would
  // carry a time past the call's end.
  while (std::chrono::system_clock::now() <= after) {
  }
  gate->Open();
  ASSERT_TRUE(Relay::Get().Drain(60s));

  const auto records = kept->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Severity, logging::record::LogLevel::kWarn);
  EXPECT_EQ(records[0].Message, "queued 7 of the loop");
  EXPECT_GE(records[0].Created, before);
  EXPECT_LE(records[0].Created, after)
      << "stamped "
      << std::chrono::duration_cast<std::chrono::microseconds>(records[0].Created - after).count()
      << " us after the call returned";
}

std::string Endpoint(const corestub::Server& stub) {
  // BaseUrl is "http://127.0.0.1:<port>"; the appender adds the scheme.
  return stub.BaseUrl().substr(std::string("http://").size()) + "/2016-11-01/skylantern/logs";
}

// The exit operation records the status instead of ending the test, for
// the scope of one case.
class CaughtExit {
 public:
  CaughtExit() {
    logging::SetExitFunc([this](int s) { status_ = s; });
  }
  ~CaughtExit() {
    logging::SetExitFunc([](int s) { std::_Exit(s); });
  }
  int Status() const { return status_; }

 private:
  std::atomic<int> status_{-1};
};

// An I/O thread's record still waits in the relay (its thread is stuck in a
// slow output) when another thread logs a FATAL. The FATAL lets the relay
// catch up first: the record leaves in the last batch, before the FATAL line.
TEST(LogRelay, ARecordRelayedJustBeforeAFatalLeavesInTheLastBatch) {
  struct Row {
    const char* fatalOn;
    bool relayed;
  };
  for (const Row& row : {Row{"a plain thread, on the logger itself", false},
                         Row{"another relayed thread, through the relay", true}}) {
    SCOPED_TRACE(row.fatalOn);
    corestub::testkit::LocalStub stub;
    commons::testkit::ScopedEnv env;
    env.Set("KVO_CONTAINER_AUTHORIZATION_TOKEN", "tok");
    logging::SkylanternOptions options{.endpoint = Endpoint(*stub)};
    // Batches leave on Close alone, however slowly the case runs.
    options.clock.monotonic = [] { return std::chrono::steady_clock::time_point{}; };
    auto made = logging::NewSkylanternAppender("DuskwillowSystem", "linkage_warden", options);
    ASSERT_FALSE(made.err) << made.err.Text();
    ASSERT_FALSE(logging::GetLogger(FatalName()).AddAppender("SKYLANTERN", made.value));
    auto gate = std::make_shared<StallingAppender>();
    ASSERT_FALSE(logging::GetLogger(GateName()).AddAppender("gate", gate));
    OpenOnExit openOnExit{*gate};
    CaughtExit exit;

    OnRelayedThread([] {
      gateLog().Info("ahead");
      fatalLog().Error("from the loop %d", 1);
    });
    ASSERT_TRUE(gate->WaitEntered());
    auto fatal = std::async(std::launch::async, [relayed = row.relayed] {
      if (relayed) {
        RelayThisThread();
        fatalLog().Fatal("the end");
      } else {
        logging::GetLogger(FatalName()).Fatal("the end");
      }
    });
    // A FATAL that does not wait for the relay is over long before this.
    (void)fatal.wait_for(300ms);
    gate->Open();
    ASSERT_EQ(fatal.wait_for(60s), std::future_status::ready);

    EXPECT_EQ(exit.Status(), 1);
    const auto batches = stub->LogBatches();
    ASSERT_FALSE(batches.empty());
    std::vector<std::string> last;
    for (const auto& e : batches.back().events) last.push_back(e.message);
    EXPECT_EQ(last, (std::vector<std::string>{"[ERROR]-from the loop 1", "[FATAL]-the end"}));
  }
}

// A relay stuck behind its output holds a FATAL for its bounded wait only;
// then the FATAL record is written, with the time of its call, and the
// process ends.
TEST(LogRelay, AStuckRelayHoldsAFatalForItsBoundedWaitOnly) {
  auto gate = std::make_shared<StallingAppender>();
  ASSERT_FALSE(logging::GetLogger(GateName()).AddAppender("gate", gate));
  OpenOnExit openOnExit{*gate};
  auto kept = std::make_shared<KeepingAppender>();
  ASSERT_FALSE(logging::GetLogger(FatalName()).AddAppender("kept", kept));
  CaughtExit exit;
  OnRelayedThread([] { gateLog().Info("stuck"); });
  ASSERT_TRUE(gate->WaitEntered());

  std::chrono::system_clock::time_point called;
  auto fatal = std::async(std::launch::async, [&called] {
    const auto start = std::chrono::steady_clock::now();
    called = std::chrono::system_clock::now();
    logging::GetLogger(FatalName()).Fatal("the end");
    return std::chrono::steady_clock::now() - start;
  });
  ASSERT_EQ(fatal.wait_for(Relay::kExitWait + 30s), std::future_status::ready)
      << "the FATAL waits for the relay without a bound";
  EXPECT_GE(fatal.get(), Relay::kExitWait) << "the FATAL did not wait for the relay";
  EXPECT_EQ(exit.Status(), 1);
  const auto records = kept->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Severity, logging::record::LogLevel::kFatal);
  EXPECT_EQ(records[0].Message, "the end");
  // The relay held the FATAL for all of its wait: a record stamped after it
  // would be that much later than the call.
  EXPECT_GE(records[0].Created, called);
  EXPECT_LT(records[0].Created, called + Relay::kExitWait)
      << "stamped "
      << std::chrono::duration_cast<std::chrono::milliseconds>(records[0].Created - called).count()
      << " ms after the call";
}

}  // namespace
}  // namespace linkwarden::logrelay
