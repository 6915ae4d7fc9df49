#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"

// Runs a task until it succeeds, asks to stop, runs out of attempts, or the
// sleeps between attempts would exceed a budget; backoff grows exponentially,
// is capped and optionally jittered.
namespace commons::retry {

// A task error that may offer this decides whether retrying goes on
// (reached through Error::As<EarlyRetryTerminationError>()).
class EarlyRetryTerminationError {
 public:
  virtual ~EarlyRetryTerminationError() = default;
  virtual std::string Error() const = 0;
  virtual bool ShouldRetry() const = 0;
};

// The error returned on giving up; its text carries the whole history.
class retryTimeoutError final : public errors::Detail {
 public:
  std::string Text() const override;

  std::string taskName;
  uint64_t haveTried = 0;
  uint64_t maxAttempts = 0;
  std::chrono::nanoseconds totalWaitTime{0};
  double multiplier = 0;
  double backoffCoefficient = 0;
  bool jitterEnabled = false;
  std::vector<errors::Error> retryErrors;  // one per possible attempt; absent when not made
};

using Task = std::function<errors::Error()>;

// Where the waits and random factors come from; tests replace both.
struct Environment {
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::function<double()> random;  // uniform in [0, 1)
};

// Real sleeping and the process-wide generator.
const Environment& DefaultEnvironment();

// A uniform draw in [0, 1) from the process-wide generator, which is never
// seeded (the same series in every run) and safe from many threads.
double Float64();

// maxAttempts 0 is taken as 1.
errors::Error Retry(std::string_view taskName, std::chrono::nanoseconds timeUnit, double multiplier,
                    double backoffCoefficient, double maxBackoff, uint64_t maxAttempts,
                    std::chrono::nanoseconds timeout, bool jitter, const Task& task,
                    const Environment& env = DefaultEnvironment());

}  // namespace commons::retry
