#include "commons/testkit/fake_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace commons::testkit {
namespace {

using namespace std::chrono_literals;

// Both clocks move together, a step of the wall clock moves only it, and a
// sleep of the code under test passes at once and is noted.
TEST(FakeClock, MovesOnlyWhenTheTestMovesIt) {
  FakeClock clock;
  const auto wall = clock.WallReader();
  const auto monotonic = clock.MonotonicReader();
  const auto sleep = clock.Sleeper();
  const FakeClock::Wall w0 = wall();
  const FakeClock::Monotonic m0 = monotonic();
  EXPECT_EQ(wall(), w0) << "no time passes by itself";

  clock.Advance(90s);
  EXPECT_EQ(wall() - w0, 90s);
  EXPECT_EQ(monotonic() - m0, 90s);

  clock.SetWall(w0 - 1h);
  EXPECT_EQ(wall(), w0 - 1h);
  EXPECT_EQ(monotonic() - m0, 90s);

  sleep(2s);
  sleep(500ms);
  EXPECT_EQ(monotonic() - m0, 92500ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{2s, 500ms}));
}

}  // namespace
}  // namespace commons::testkit
