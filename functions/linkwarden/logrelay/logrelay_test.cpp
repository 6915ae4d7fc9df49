#include "functions/linkwarden/logrelay/logrelay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/testkit/log_capture.h"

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
PackageLogger orderLog{OrderName};
PackageLogger straightLog{StraightName};
PackageLogger stallLog{StallName};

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
  Relay::Get().Drain();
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
  struct OpenOnExit {
    StallingAppender& stall;
    ~OpenOnExit() { stall.Open(); }
  } openOnExit{*stall};
  ASSERT_EQ(flood.wait_for(60s), std::future_status::ready) << "a relayed thread waited";
  const uint64_t dropped = Relay::Get().Dropped() - droppedBefore;
  EXPECT_GE(dropped, kFlood - Relay::kMaxRecords);

  stall->Open();
  Relay::Get().Drain();
  EXPECT_EQ(stall->Seen(), 1 + kFlood - dropped);
}

}  // namespace
}  // namespace linkwarden::logrelay
