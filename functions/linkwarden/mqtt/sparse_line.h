#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "commons/sync/mutex.h"
#include "commons/text/format.h"

namespace linkwarden::mqtt {

// A log line that a peer can make the gateway repeat without end (a device
// that keeps its queue full, a flood of connections): the first is written,
// then at most one every kInterval, however many come between.
class SparseLine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(10);

  // Whether this one is written: nothing when it is left out, otherwise the
  // number left out since the last one written. Under the caller's lock.
  std::optional<uint64_t> Due(Clock::time_point now) {
    if (written_ && now - last_ < kInterval) {
      ++leftOut_;
      return std::nullopt;
    }
    written_ = true;
    last_ = now;
    const uint64_t left = leftOut_;
    leftOut_ = 0;
    return left;
  }

  // What a written line adds to its text for those left out before it:
  // nothing when there were none.
  static std::string LeftOut(uint64_t count) {
    return count == 0 ? std::string()
                      : commons::text::Format(" (%d more since the last such line)", count);
  }

 private:
  Clock::time_point last_{};
  uint64_t leftOut_ = 0;
  bool written_ = false;
};

// A SparseLine that any thread may use: one for a line of the whole process.
class SharedSparseLine {
 public:
  std::optional<uint64_t> Due(SparseLine::Clock::time_point now = SparseLine::Clock::now())
      EXCLUDES(mu_) {
    commons::sync::MutexLock lock(mu_);
    return line_.Due(now);
  }

 private:
  commons::sync::Mutex mu_;
  SparseLine line_ GUARDED_BY(mu_);
};

}  // namespace linkwarden::mqtt
