/*
 * Tests for the sync primitives, each driving real threads against one primitive and checking what
 * another thread can observe. The RWMutex tests check that a writer is not starved by readers and
 * that a WriterLock can be released and retaken inside its scope. The Mutex test checks that a
 * MutexLock gives up the mutex while it waits and holds it again on return. The Signal and Chan
 * tests check raising and watchers, then ordering, capacity, timeouts and closing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "commons/sync/chan.h"
#include "commons/sync/mutex.h"
#include "commons/sync/rwmutex.h"
#include "commons/sync/signal.h"

namespace commons::sync {
namespace {

using namespace std::chrono_literals;

TEST(RWMutexTest, WriterGetsInWhileReadersKeepComing) {
  RWMutex mu;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  // Four readers, each holding a shared lock for 1ms in a loop, so that a reader almost always
  // holds the mutex when the writer asks for it.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        std::shared_lock lock(mu);
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  // Lets the readers start and overlap before the writer tries.
  std::this_thread::sleep_for(20ms);
  const auto start = std::chrono::steady_clock::now();
  { std::unique_lock lock(mu); }
  const auto waited = std::chrono::steady_clock::now() - start;
  // Readers are stopped only after the writer got in, so they kept coming during its whole wait.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_LT(waited, 2s);
}

// A writer that lets go inside its scope must really let others in, take the
// mutex back, and release it exactly once at the end.
TEST(RWMutexTest, WriterLockReleasedAndRetakenInsideItsScope) {
  RWMutex mu;
  // Probes from a separate thread and joins it before returning, so got is read only after that
  // thread has finished.
  auto othersGetIn = [&] {
    bool got = false;
    std::thread([&] {
      if (mu.try_lock()) {
        got = true;
        mu.unlock();
      }
    }).join();
    return got;
  };
  {
    WriterLock lock(mu);
    EXPECT_FALSE(othersGetIn());
    lock.unlock();
    EXPECT_TRUE(othersGetIn());
    lock.lock();
    EXPECT_FALSE(othersGetIn());
  }
  // Leaving the scope released the retaken lock.
  EXPECT_TRUE(othersGetIn());
  {
    // Unlocked by hand and then destroyed: the destructor must not release a second time, and the
    // mutex stays usable after.
    WriterLock lock(mu);
    lock.unlock();
  }
  EXPECT_TRUE(othersGetIn());
}

TEST(MutexTest, WaitReleasesTheMutexAndReturnsHoldingIt) {
  Mutex mu;
  std::condition_variable cv;
  int value = 0;
  std::thread waiter([&] {
    MutexLock lock(mu);
    lock.Wait(cv, [&] { return value != 0; });
    value *= 10;
  });
  // Whichever thread takes the mutex first, the result is 40, because Wait checks the predicate
  // before it sleeps.
  std::this_thread::sleep_for(10ms);
  {
    // Taken while the waiter waits: Wait must have let go of it.
    MutexLock lock(mu);
    value = 4;
  }
  cv.notify_all();
  waiter.join();
  MutexLock lock(mu);
  EXPECT_EQ(value, 40);
  // A predicate that never holds makes WaitFor return false after 5ms.
  EXPECT_FALSE(lock.WaitFor(cv, 5ms, [] { return false; }));
  std::thread other([&] { EXPECT_FALSE(mu.try_lock()) << "held again after a timed-out wait"; });
  other.join();
  lock.unlock();
  bool free = false;
  std::thread after([&] {
    if (mu.try_lock()) {
      free = true;
      mu.unlock();
    }
  });
  after.join();
  EXPECT_TRUE(free) << "free once unlocked";
  // Retaken so that the MutexLock's destructor has a held mutex to release.
  lock.lock();
}

TEST(SignalTest, RaisedOnceSeenByAllAndWaitForTimesOut) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(10ms));
  // The waiter may call Wait before or after Raise; either way it returns.
  std::thread t([&] { s.Wait(); });
  s.Raise();
  // A second Raise is harmless.
  s.Raise();
  t.join();
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitFor(0ms));
}

// A watcher runs once, by the time Raise returns; one added after the raise
// runs at once, and one taken back never runs.
TEST(SignalTest, WatchersRunOnceWhenRaised) {
  Signal s;
  int first = 0, second = 0, forgotten = 0;
  const uint64_t a = s.Watch([&] { ++first; });
  const uint64_t b = s.Watch([&] { ++forgotten; });
  s.Watch([&] { ++second; });
  EXPECT_NE(a, b);
  s.Unwatch(b);
  EXPECT_EQ(first + second, 0);
  s.Raise();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  s.Raise();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(forgotten, 0);

  int late = 0;
  // Watching an already raised signal runs the callback at once and returns 0 instead of an id.
  EXPECT_EQ(s.Watch([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(ChanTest, KeepsOrderRefusesWhenFullAndDrainsAfterClose) {
  Chan<int> c(2);
  EXPECT_EQ(c.TrySend(1), SendResult::kSent);
  EXPECT_EQ(c.TrySend(2), SendResult::kSent);
  std::string kept = "kept";
  Chan<std::string> s(1);
  ASSERT_EQ(s.TrySend(std::string("first")), SendResult::kSent);
  // A failed send of a moved value leaves the caller's string intact.
  EXPECT_EQ(s.TrySend(std::move(kept)), SendResult::kFull);
  EXPECT_EQ(kept, "kept") << "a value that was not sent stays with the caller";
  EXPECT_EQ(c.TrySend(3), SendResult::kFull);
  EXPECT_EQ(c.SendFor(3, 10ms), SendResult::kTimedOut);
  // After Close, sends are refused, but values already queued still come out in order, then
  // nullopt.
  c.Close();
  EXPECT_EQ(c.TrySend(4), SendResult::kClosed);
  EXPECT_EQ(c.Recv(), 1);
  EXPECT_EQ(c.Recv(), 2);
  EXPECT_EQ(c.Recv(), std::nullopt);
}

TEST(ChanTest, BlockedSenderProceedsWhenRoomAppearsOrQueueCloses) {
  Chan<int> c(1);
  ASSERT_EQ(c.TrySend(1), SendResult::kSent);
  // The queue is full, so this Send blocks until Recv below makes room.
  std::thread sender([&] { EXPECT_EQ(c.Send(2), SendResult::kSent); });
  EXPECT_EQ(c.Recv(), 1);
  sender.join();
  EXPECT_EQ(c.Recv(), 2);

  ASSERT_EQ(c.TrySend(3), SendResult::kSent);
  // Blocks on the full queue; Close wakes it with kClosed.
  std::thread blocked([&] { EXPECT_EQ(c.Send(4), SendResult::kClosed); });
  std::this_thread::sleep_for(10ms);
  c.Close();
  blocked.join();
  // The value queued before Close is still received.
  EXPECT_EQ(c.RecvFor(1ms), 3);
  EXPECT_EQ(c.RecvFor(1ms), std::nullopt);
}

}  // namespace
}  // namespace commons::sync
