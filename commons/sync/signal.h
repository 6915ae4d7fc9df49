#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "commons/sync/mutex.h"

namespace commons::sync {

// A one-shot signal: raised once, observed by any number of waiters; raising
// it again has no effect.
class Signal {
 public:
  void Raise() {
    std::vector<std::pair<uint64_t, std::function<void()>>> watchers;
    {
      MutexLock lock(mu_);
      if (raised_) return;
      raised_ = true;
      watchers.swap(watchers_);
    }
    cv_.notify_all();
    for (auto& [ticket, fn] : watchers) fn();
  }
  bool Raised() const {
    MutexLock lock(mu_);
    return raised_;
  }
  void Wait() const {
    MutexLock lock(mu_);
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return raised_; });
  }
  // True when raised within the timeout (measured on the steady clock).
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    MutexLock lock(mu_);
    return lock.WaitFor(cv_, timeout, [&]() REQUIRES(mu_) { return raised_; });
  }

  // Runs fn once the signal is raised, on the raising thread, or at once on
  // this one when it already is (the ticket is then 0). A watcher is how
  // one signal follows another without a thread waiting for it; it must be
  // short and must not block.
  uint64_t Watch(std::function<void()> fn) const {
    {
      MutexLock lock(mu_);
      if (!raised_) {
        watchers_.emplace_back(++lastTicket_, std::move(fn));
        return lastTicket_;
      }
    }
    fn();
    return 0;
  }
  // Forgets a watcher that has not run. One that a concurrent Raise has
  // already taken may still run after this returns.
  void Unwatch(uint64_t ticket) const {
    MutexLock lock(mu_);
    std::erase_if(watchers_, [&](const auto& w) { return w.first == ticket; });
  }

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ GUARDED_BY(mu_) = false;
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> watchers_ GUARDED_BY(mu_);
  mutable uint64_t lastTicket_ GUARDED_BY(mu_) = 0;
};

}  // namespace commons::sync
