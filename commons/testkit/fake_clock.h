#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "commons/sync/mutex.h"

// Test doubles shared by the tests of every layer.
namespace commons::testkit {

// A clock that moves only when the test moves it: a wall clock and a
// monotonic one that advance together. Code under test takes it through
// the functions below (its clock readers and its sleep); any thread may
// read it while the test moves it.
class FakeClock {
 public:
  using Wall = std::chrono::system_clock::time_point;
  using Monotonic = std::chrono::steady_clock::time_point;

  // The wall clock starts well after 1970, so that a test can go back in
  // time without leaving the range of its types.
  explicit FakeClock(Wall wall = Wall{} + std::chrono::hours(1000), Monotonic monotonic = {})
      : wall_(wall), monotonic_(monotonic) {}
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  Wall wall() const {
    sync::MutexLock lock(mu_);
    return wall_;
  }
  Monotonic monotonic() const {
    sync::MutexLock lock(mu_);
    return monotonic_;
  }
  void Advance(std::chrono::nanoseconds d) {
    sync::MutexLock lock(mu_);
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
    monotonic_ += std::chrono::duration_cast<Monotonic::duration>(d);
  }
  // Steps the wall clock to an instant, backwards too, as setting a clock
  // does; the monotonic clock does not move.
  void SetWall(Wall wall) {
    sync::MutexLock lock(mu_);
    wall_ = wall;
  }
  // What a sleep of the code under test does: the time moves on at once,
  // and the sleep is noted.
  void Sleep(std::chrono::nanoseconds d) {
    Advance(d);
    sync::MutexLock lock(mu_);
    sleeps_.push_back(d);
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    sync::MutexLock lock(mu_);
    return sleeps_;
  }

  // The clock as the functions that code under test takes; they refer to
  // this clock, which must outlive them.
  std::function<Wall()> WallReader() {
    return [this] { return wall(); };
  }
  std::function<Monotonic()> MonotonicReader() {
    return [this] { return monotonic(); };
  }
  std::function<void(std::chrono::nanoseconds)> Sleeper() {
    return [this](std::chrono::nanoseconds d) { Sleep(d); };
  }

 private:
  mutable sync::Mutex mu_;
  Wall wall_ GUARDED_BY(mu_);
  Monotonic monotonic_ GUARDED_BY(mu_);
  std::vector<std::chrono::nanoseconds> sleeps_ GUARDED_BY(mu_);
};

}  // namespace commons::testkit
