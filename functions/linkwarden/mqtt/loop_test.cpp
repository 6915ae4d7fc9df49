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

// Holds its loop's thread in OnWake until let go.
class gate final : public Pollable {
 public:
  void OnEvents(uint32_t) override {}
  void OnWake() override {
    std::unique_lock lock(mu_);
    reached_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitReached(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return reached_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reached_ = false;
  bool open_ = false;
};

// A connection waiting for a descriptor asks again each time its wait runs
// out, however long the loop is busy: one stranger goes for it, not one for
// each time it asked.
TEST(IoLoopTest, AskingAgainWhileTheLoopIsBusyExpelsOneStranger) {
  IoLoop& loop = IoLoop::Next();
  std::vector<std::shared_ptr<stranger>> all;
  for (int i = 0; i < 5; ++i) {
    all.push_back(std::make_shared<stranger>(loop, Strangers::Clock::now()));
    loop.Wake(all.back());
  }
  // Woken after them, the gate holds the loop once they have joined it.
  auto busy = std::make_shared<gate>();
  loop.Wake(busy);
  ASSERT_TRUE(busy->WaitReached(30s));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(IoLoop::ExpelAStranger());
  busy->Open();
  // A round takes the request up after its wake-ups: the second of two
  // handled one after the other comes in a round after the request's.
  auto next = std::make_shared<counter>();
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int round = 1; round <= 2; ++round) {
    loop.Wake(next);
    while (next->woken.load(std::memory_order_acquire) < round)
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the loop never went on";
  }
  size_t expelled = 0;
  for (auto& s : all) expelled += s->WaitExpelled(0s).has_value() ? 1 : 0;
  EXPECT_EQ(expelled, 1u);
  // The others go, one request each, leaving no stranger to another test.
  for (auto& s : all) {
    if (s->WaitExpelled(0s)) continue;
    while (!IoLoop::ExpelAStranger()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
    EXPECT_EQ(s->WaitExpelled(30s), Strangers::Why::kCrowded);
  }
}

}  // namespace
}  // namespace linkwarden::mqtt
