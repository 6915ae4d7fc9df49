/*
 * Collects the sizes of large frees into pending and starts the trimming thread on first use. Run
 * waits for pending, then waits for kEnough bytes or a kPause with no new frees, resets the count,
 * calls malloc_trim, and rests for kPause.
 */
#include "functions/linkwarden/mqtt/give_back.h"

#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "functions/linkwarden/mqtt/loop.h"

namespace linkwarden::mqtt::give_back {
namespace {

struct State {
  std::mutex mu;
  std::condition_variable freed;
  size_t pending = 0;  // bytes freed since the last trim
  bool started = false;
  std::atomic<size_t> trims{0};
};

State& state() {
  // Never deleted, so the thread never sees the state destroyed at exit.
  static auto* s = new State;
  return *s;
}

// Trims once enough was freed, or once a burst has paused, then rests.
void Run() {
  State& s = state();
  for (;;) {
    {
      std::unique_lock lock(s.mu);
      s.freed.wait(lock, [&] { return s.pending > 0; });
      for (;;) {
        const size_t seen = s.pending;
        if (seen >= kEnough) break;
        // Times out unchanged only when no free came in for kPause: the burst has paused.
        if (!s.freed.wait_for(lock, kPause, [&] { return s.pending != seen; })) break;
      }
      s.pending = 0;
    }
    malloc_trim(0);
    s.trims.fetch_add(1, std::memory_order_relaxed);
    std::this_thread::sleep_for(kPause);
  }
}

}  // namespace

void Freed(size_t bytes) {
  if (bytes < kLarge) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.pending += bytes;
    // started stays false when StartThread fails, so the next Freed tries again.
    if (!s.started) s.started = StartThread(Run, 64 * 1024);
  }
  s.freed.notify_one();
}

size_t Trims() {
  return state().trims.load(std::memory_order_relaxed);
}

}  // namespace linkwarden::mqtt::give_back
