#include "functions/linkwarden/mqtt/strangers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;
using Why = Strangers::Why;

class Peer final : public Strangers::Member {
 public:
  void Expel(Why why) override {
    std::lock_guard lock(mu_);
    why_.push_back(why);
    cv_.notify_all();
  }
  std::vector<Why> Expelled() {
    std::lock_guard lock(mu_);
    return why_;
  }
  std::optional<Why> WaitExpelled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !why_.empty(); })) return std::nullopt;
    return why_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Why> why_;
};

std::vector<std::shared_ptr<Peer>> Peers(size_t n) {
  std::vector<std::shared_ptr<Peer>> out;
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_shared<Peer>());
  return out;
}

TEST(Strangers, TheOldestMakeRoomBeyondTheCap) {
  Strangers s({4, 1h, 0});
  auto peers = Peers(7);
  std::vector<uint64_t> tickets;
  for (size_t i = 0; i < 4; ++i) tickets.push_back(s.Enter(peers[i]));
  EXPECT_EQ(s.Count(), 4u);
  for (auto& p : peers) EXPECT_TRUE(p->Expelled().empty());

  // The second leaves (its CONNECT was accepted): it is never expelled, and
  // the next newcomer fits without expelling anyone.
  s.Leave(tickets[1]);
  s.Enter(peers[4]);
  EXPECT_EQ(s.Count(), 4u);
  for (auto& p : peers) EXPECT_TRUE(p->Expelled().empty());

  s.Enter(peers[5]);
  s.Enter(peers[6]);
  EXPECT_EQ(s.Count(), 4u);
  EXPECT_EQ(peers[0]->Expelled(), std::vector<Why>{Why::kCrowded});
  EXPECT_TRUE(peers[1]->Expelled().empty());
  EXPECT_EQ(peers[2]->Expelled(), std::vector<Why>{Why::kCrowded});
  for (size_t i = 3; i < 7; ++i) EXPECT_TRUE(peers[i]->Expelled().empty()) << i;

  // Leaving twice, or after being expelled, changes nothing.
  s.Leave(tickets[0]);
  s.Leave(tickets[1]);
  EXPECT_EQ(s.Count(), 4u);

  // A new connection without a descriptor: the oldest left gives way.
  EXPECT_TRUE(s.ExpelOldest());
  EXPECT_EQ(peers[3]->Expelled(), std::vector<Why>{Why::kCrowded});
  EXPECT_EQ(s.Count(), 3u);
}

TEST(Strangers, ExpelOldestWithoutStrangersFreesNothing) {
  Strangers s({4, 1h, 0});
  EXPECT_FALSE(s.ExpelOldest());
  // A member that has gone meanwhile is passed over without a call.
  { s.Enter(std::make_shared<Peer>()); }
  EXPECT_TRUE(s.ExpelOldest());
  EXPECT_EQ(s.Count(), 0u);
}

TEST(Strangers, AStrangerWithoutAConnectIsEndedAtItsDeadline) {
  Strangers s({16, 200ms, 0});
  auto peers = Peers(3);
  const auto start = std::chrono::steady_clock::now();
  s.Enter(peers[0]);
  const uint64_t accepted = s.Enter(peers[1]);
  s.Enter(peers[2]);
  s.Leave(accepted);
  EXPECT_EQ(peers[0]->WaitExpelled(30s), Why::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(peers[2]->WaitExpelled(30s), Why::kTimedOut);
  EXPECT_EQ(s.Count(), 0u);
  EXPECT_TRUE(peers[1]->Expelled().empty());

  // The watch goes on for later strangers.
  auto late = std::make_shared<Peer>();
  s.Enter(late);
  EXPECT_EQ(late->WaitExpelled(30s), Why::kTimedOut);
}

TEST(Strangers, LargeConnectsShareOneBudget) {
  Strangers s({16, 1h, 1000});
  EXPECT_TRUE(s.Reserve(600));
  EXPECT_TRUE(s.Reserve(400));
  EXPECT_FALSE(s.Reserve(1));
  s.Release(400);
  EXPECT_FALSE(s.Reserve(401));
  EXPECT_TRUE(s.Reserve(400));
  s.Release(600);
  s.Release(400);
  EXPECT_TRUE(s.Reserve(1000));
}

TEST(Strangers, TheCapStaysWellBelowTheOpenFileLimit) {
  const std::pair<uint64_t, size_t> rows[] = {
      {10, 16}, {64, 16}, {1024, 256}, {2048, 512}, {1 << 20, Strangers::kMaxCount}};
  for (const auto& [files, cap] : rows) EXPECT_EQ(Strangers::CapFor(files), cap) << files;
}

}  // namespace
}  // namespace linkwarden::mqtt
