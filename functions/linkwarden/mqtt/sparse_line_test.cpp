#include "functions/linkwarden/mqtt/sparse_line.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;

// Occurrences at these times: the first is written, then one at least
// kInterval after the last written, which counts those left out between.
TEST(SparseLineTest, WritesTheFirstThenOneAnIntervalWithTheNumberLeftOut) {
  static_assert(SparseLine::kInterval == 10s);
  const auto t0 = SparseLine::Clock::now();
  struct Row {
    SparseLine::Clock::duration at;
    std::optional<uint64_t> due;
  };
  const std::vector<Row> rows = {
      {0s, 0},  {0s, std::nullopt},  {1s, std::nullopt},  {9999ms, std::nullopt},
      {10s, 3}, {12s, std::nullopt}, {19s, std::nullopt}, {20s, 2},
      {45s, 0}, {45s, std::nullopt},
  };
  SparseLine line;
  for (const Row& row : rows) {
    EXPECT_EQ(line.Due(t0 + row.at), row.due)
        << std::chrono::duration_cast<std::chrono::milliseconds>(row.at).count() << " ms";
  }
}

TEST(SparseLineTest, TheTextOfThoseLeftOut) {
  EXPECT_EQ(SparseLine::LeftOut(0), "");
  EXPECT_EQ(SparseLine::LeftOut(179396), " (179396 more since the last such line)");
}

// One line for the whole process: threads share its count.
TEST(SparseLineTest, ASharedLineIsWrittenOnceForAllThreads) {
  SharedSparseLine line;
  const auto t0 = SparseLine::Clock::now();
  std::vector<std::thread> threads;
  std::atomic<int> written{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i)
        if (line.Due(t0)) written.fetch_add(1);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(written.load(), 1);
  EXPECT_EQ(line.Due(t0 + SparseLine::kInterval), 3999u);
}

}  // namespace
}  // namespace linkwarden::mqtt
