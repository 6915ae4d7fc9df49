#include "functions/linkwarden/mqtt/connection_budget.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;

// Half of what the reserve leaves: each connection may have its forward's
// descriptor beside its own.
TEST(ConnectionBudget, HalfOfTheDescriptorsTheReserveLeaves) {
  const std::pair<uint64_t, size_t> rows[] = {
      {0, 1}, {2, 1}, {64, 24}, {100, 37}, {256, 96}, {1024, 480}, {65536, 32736}};
  for (const auto& [files, cap] : rows) EXPECT_EQ(ConnectionBudget::CapFor(files), cap) << files;
}

// A place is held from its accept until it is released, once, whoever ends
// up holding it; a waiting accept task gets room as soon as one ends.
TEST(ConnectionBudget, PlacesAreHeldUntilReleased) {
  ConnectionBudget budget(2);
  EXPECT_TRUE(budget.WaitForRoom(0ms));
  ConnectionBudget::Place a = budget.Take();
  std::vector<ConnectionBudget::Place> held;
  held.push_back(budget.Take());
  EXPECT_EQ(budget.Held(), 2u);
  EXPECT_FALSE(budget.WaitForRoom(0ms));

  ConnectionBudget::Place moved = std::move(a);
  a.Release();
  EXPECT_EQ(budget.Held(), 2u) << "a place moved away is released by its new holder only";
  std::thread ends([&] {
    std::this_thread::sleep_for(20ms);
    moved.Release();
  });
  EXPECT_TRUE(budget.WaitForRoom(30s));
  ends.join();
  EXPECT_EQ(budget.Held(), 1u);
  moved.Release();
  EXPECT_EQ(budget.Held(), 1u) << "released once";
  held.clear();
  EXPECT_EQ(budget.Held(), 0u);
}

}  // namespace
}  // namespace linkwarden::mqtt
