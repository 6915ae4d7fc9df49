#include "functions/linkwarden/mqtt/loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

}  // namespace
}  // namespace linkwarden::mqtt
