#include "functions/linkwarden/mqtt/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;

class counter final : public Pollable {
 public:
  void OnEvents(uint32_t) override {}
  void OnWake() override { woken.fetch_add(1, std::memory_order_acq_rel); }
  std::atomic<int> woken{0};
};

// Wakes from several threads, each waiting for the one before to be handled:
// the loop is caught asleep, falling asleep and busy with the others. A wake
// that the loop misses leaves its thread waiting until the deadline.
TEST(IoLoopTest, EveryWakeIsHandledWhetherTheLoopSleepsOrIsBusy) {
  IoLoop& loop = IoLoop::Next();
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::atomic<bool> lost{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto p = std::make_shared<counter>();
      for (int i = 0; i < kRounds && !lost; ++i) {
        // Now and then the loop has time to go to sleep first.
        if ((i + t) % 500 == 0) std::this_thread::sleep_for(2ms);
        loop.Wake(p);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (p->woken.load(std::memory_order_acquire) <= i) {
          if (std::chrono::steady_clock::now() > deadline) {
            lost = true;
            return;
          }
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(lost) << "a wake-up was never handled";
}

// A connection without a CONNECT, as its loop sees it: it joins the loop's
// strangers when woken, and records how it was expelled.
class stranger final : public Pollable,
                       public Strangers::Member,
                       public std::enable_shared_from_this<stranger> {
 public:
  stranger(IoLoop& loop, Strangers::Clock::time_point accepted)
      : loop_(loop), accepted_(accepted) {}
  void OnEvents(uint32_t) override {}
  void OnWake() override { loop_.strangers().Enter(shared_from_this(), accepted_); }
  void Expel(Strangers::Why why) override {
    std::lock_guard lock(mu_);
    why_ = why;
    cv_.notify_all();
  }
  bool Heard() override { return false; }
  std::optional<Strangers::Why> WaitExpelled(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return why_.has_value(); });
    return why_;
  }

 private:
  IoLoop& loop_;
  const Strangers::Clock::time_point accepted_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Strangers::Why> why_;
};

// Nothing else happens on the loop: it wakes for the deadline by itself.
TEST(IoLoopTest, AnIdleLoopEndsAStrangerAtItsDeadline) {
  IoLoop& loop = IoLoop::Next();
  const auto start = Strangers::Clock::now();
  auto s = std::make_shared<stranger>(loop, start - Strangers::kDeadline + 200ms);
  loop.Wake(s);
  EXPECT_EQ(s->WaitExpelled(30s), Strangers::Why::kTimedOut);
  EXPECT_GE(Strangers::Clock::now() - start, 200ms);
}

// A connection that finds no descriptor free: a stranger on some loop gives
// its own up, on that loop's thread; with none left, nobody can.
TEST(IoLoopTest, AStrangerMakesRoomForAConnectionWithoutADescriptor) {
  IoLoop& loop = IoLoop::Next();
  auto s = std::make_shared<stranger>(loop, Strangers::Clock::now());
  loop.Wake(s);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!IoLoop::ExpelAStranger()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stranger never joined its loop";
    std::this_thread::yield();
  }
  EXPECT_EQ(s->WaitExpelled(30s), Strangers::Why::kCrowded);
  EXPECT_FALSE(IoLoop::ExpelAStranger());
}

}  // namespace
}  // namespace linkwarden::mqtt
