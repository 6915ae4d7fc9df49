#include "functions/linkwarden/mqtt/connection_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "commons/testkit/eventually.h"

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;
using Place = ConnectionBudget::Place;

// Half of what the reserve leaves: each place may have its forward's
// descriptor beside its connection's.
TEST(ConnectionBudget, HalfOfTheDescriptorsTheReserveLeaves) {
  const std::pair<uint64_t, size_t> rows[] = {
      {0, 1}, {2, 1}, {64, 24}, {100, 37}, {256, 96}, {1024, 480}, {65536, 32736}};
  for (const auto& [files, cap] : rows) EXPECT_EQ(ConnectionBudget::CapFor(files), cap) << files;
}

// A place is held until it is released, once, whoever ends up holding it.
TEST(ConnectionBudget, PlacesAreHeldUntilReleased) {
  ASSERT_EQ(ConnectionBudget::CapFor(6), 2u);
  ConnectionBudget budget(6);
  std::optional<Place> a = budget.TryTake();
  std::optional<Place> b = budget.TryTake();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(budget.TryTake()) << "no third";
  EXPECT_EQ(budget.Held(), 2u);
  EXPECT_FALSE(budget.WaitForRoom(0ms));

  Place moved = std::move(*a);
  a->Release();
  EXPECT_EQ(budget.Held(), 2u) << "a place moved away is released by its new holder only";
  moved.Release();
  EXPECT_EQ(budget.Held(), 1u);
  moved.Release();
  EXPECT_EQ(budget.Held(), 1u) << "released once";
  b.reset();
  EXPECT_EQ(budget.Held(), 0u) << "given back when destroyed";
}

// The accept task waiting for room is woken by the place given back, not by
// the end of its wait.
TEST(ConnectionBudget, AWaitingAcceptTaskGetsRoomAsSoonAsOneEnds) {
  ConnectionBudget budget(4);  // one place: CapFor(4)
  std::optional<Place> held = budget.TryTake();
  ASSERT_TRUE(held);
  auto ends = std::async(std::launch::async, [&] {
    EXPECT_TRUE(commons::testkit::Eventually([&] { return budget.Waiting() == 1; }, 60s));
    held->Release();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(budget.WaitForRoom(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ends.get();
}

// Takes what it is offered while it wants a place.
class Want final : public ConnectionBudget::Waiter {
 public:
  explicit Want(bool wants) : wants_(wants) {}
  bool Offer(Place& place) override {
    ++offers;
    if (!wants_) return false;
    got = std::move(place);
    return true;
  }
  Place got;
  int offers = 0;

 private:
  bool wants_;
};

// A place given back goes to those that wait for one, oldest first, before
// the accept task; one that no longer wants it passes it on, and one that
// is gone is passed over.
TEST(ConnectionBudget, WaitersComeFirst) {
  ConnectionBudget budget(4);  // one place: CapFor(4)
  std::optional<Place> held = budget.TryTake();
  ASSERT_TRUE(held);
  auto declines = std::make_shared<Want>(false);
  auto gone = std::make_shared<Want>(true);
  auto first = std::make_shared<Want>(true);
  auto second = std::make_shared<Want>(true);
  for (const auto& w : {declines, gone, first, second}) budget.Await(w);
  gone.reset();
  held->Release();
  EXPECT_EQ(declines->offers, 1);
  EXPECT_TRUE(first->got);
  EXPECT_FALSE(second->got);
  EXPECT_EQ(budget.Held(), 1u);
  EXPECT_FALSE(budget.TryTake()) << "the accept task comes after the waiters";
  EXPECT_FALSE(budget.WaitForRoom(0ms));

  first->got.Release();
  EXPECT_TRUE(second->got);
  second->got.Release();
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_TRUE(budget.WaitForRoom(0ms));
  // With a place free, a waiter is offered it at once.
  auto now = std::make_shared<Want>(true);
  budget.Await(now);
  EXPECT_TRUE(now->got);
  EXPECT_EQ(budget.Held(), 1u);
}

}  // namespace
}  // namespace linkwarden::mqtt
