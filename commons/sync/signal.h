#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace commons::sync {

// A one-shot signal: raised once, observed by any number of waiters; raising
// it again has no effect.
class Signal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      if (raised_) return;
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  void Wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return raised_; });
  }
  // True when raised within the timeout (measured on the steady clock).
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace commons::sync
