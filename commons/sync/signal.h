#pragma once

#include <chrono>
#include <condition_variable>

#include "commons/sync/mutex.h"

namespace commons::sync {

// A one-shot signal: raised once, observed by any number of waiters; raising
// it again has no effect.
class Signal {
 public:
  void Raise() {
    {
      MutexLock lock(mu_);
      if (raised_) return;
      raised_ = true;
    }
    cv_.notify_all();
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

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ GUARDED_BY(mu_) = false;
};

}  // namespace commons::sync
