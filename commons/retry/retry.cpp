/*
 * Retry calls the task until it succeeds, returning an empty error, or until a task error asks to
 * stop, which is returned unchanged. Between failures it sleeps for multiplier × coefficient^i,
 * capped at maxBackoff, optionally scaled by a random draw, and truncated to whole units of
 * timeUnit. Once attempts run out, or the next sleep would overrun the budget, GiveUp packs the
 * count, the waiting and every error into a retryTimeoutError. Float64 and DefaultEnvironment
 * supply the real draws and sleeps.
 */
#include "commons/retry/retry.h"

#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "commons/text/format.h"
#include "commons/text/strings.h"

namespace commons::retry {
namespace {

using std::chrono::nanoseconds;

// Whole time units of a backoff value; NaN and negatives give none, values
// past the integer range saturate.
uint64_t WholeUnits(double b) {
  if (!(b > 0)) return 0;
  // 2^64 − 1 is not representable as a double, so this literal rounds to 2^64, and >= catches
  // every value whose cast would overflow.
  if (b >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(std::trunc(b));
}

// units × unit, saturating at the largest duration.
nanoseconds Scale(uint64_t units, nanoseconds unit) {
  if (unit.count() <= 0 || units == 0) return nanoseconds(0);
  const uint64_t perUnit = static_cast<uint64_t>(unit.count());
  // Dividing first avoids an overflowing product: with a unit of 1h (3.6e12 ns), anything above
  // 2562047 units saturates.
  if (units > static_cast<uint64_t>(INT64_MAX) / perUnit) return nanoseconds(INT64_MAX);
  return nanoseconds(static_cast<int64_t>(units * perUnit));
}

errors::Error GiveUp(std::string_view taskName, uint64_t tried, uint64_t maxAttempts,
                     nanoseconds waited, double multiplier, double coefficient, bool jitter,
                     std::vector<errors::Error> errs) {
  auto e = std::make_shared<retryTimeoutError>();
  e->taskName = taskName;
  e->haveTried = tried;
  e->maxAttempts = maxAttempts;
  e->totalWaitTime = waited;
  e->multiplier = multiplier;
  e->backoffCoefficient = coefficient;
  e->jitterEnabled = jitter;
  e->retryErrors = std::move(errs);
  return errors::Error(std::move(e));
}

}  // namespace

std::string retryTimeoutError::Text() const {
  std::vector<std::string> texts;
  texts.reserve(retryErrors.size());
  for (const auto& e : retryErrors) texts.push_back(e.Text());
  return text::Format(
      "the requested task has timed out, taskName: %v, haveTried: %v out of %v, totalWaitTime: %v, "
      "multiplier: %v, backoffCoefficient: %v, jitterEnabled: %v, retryErrors: %v",
      taskName, haveTried, maxAttempts, totalWaitTime, multiplier, backoffCoefficient,
      jitterEnabled, text::JoinList(texts));
}

double Float64() {
  static std::mutex mu;
  static std::mt19937_64 gen;  // default seed, never reseeded
  std::lock_guard lock(mu);
  return static_cast<double>(gen() >> 11) * 0x1.0p-53;
}

const Environment& DefaultEnvironment() {
  static const Environment* env = new Environment{
      [](nanoseconds d) { std::this_thread::sleep_for(d); },
      [] { return Float64(); },
  };
  return *env;
}

errors::Error Retry(std::string_view taskName, nanoseconds timeUnit, double multiplier,
                    double backoffCoefficient, double maxBackoff, uint64_t maxAttempts,
                    nanoseconds timeout, bool jitter, const Task& task, const Environment& env) {
  if (maxAttempts == 0) maxAttempts = 1;
  // Below 1024 attempts the list is sized up front, so slots never reached stay empty in the
  // report; larger counts grow one slot per attempt.
  std::vector<errors::Error> errs(maxAttempts < 1024 ? maxAttempts : 0);
  nanoseconds waited{0};
  for (uint64_t i = 0;; ++i) {
    errors::Error err = task();
    if (errs.size() <= i) errs.resize(i + 1);
    errs[i] = err;
    const uint64_t tried = i + 1;
    if (!err) return {};
    if (const auto* early = err.As<EarlyRetryTerminationError>(); early && !early->ShouldRetry())
      return err;
    if (tried == maxAttempts) {
      errs.resize(maxAttempts);
      return GiveUp(taskName, tried, maxAttempts, waited, multiplier, backoffCoefficient, jitter,
                    std::move(errs));
    }
    // With multiplier 50, coefficient 2 and cap 500, the values run 50, 100, 200, 400, then 500
    // from i = 4 on.
    double b =
        std::min(maxBackoff, multiplier * std::pow(backoffCoefficient, static_cast<double>(i)));
    if (jitter) b *= env.random();
    const nanoseconds sleep = Scale(WholeUnits(b), timeUnit);
    // Only sleeps that fit are added, so waited never exceeds timeout: with 2741 ms budget and
    // 2243 ms waited, a 499 ms sleep ends the series.
    if (sleep > timeout - waited) {
      if (maxAttempts < 1024) errs.resize(maxAttempts);
      return GiveUp(taskName, tried, maxAttempts, waited, multiplier, backoffCoefficient, jitter,
                    std::move(errs));
    }
    // A zero sleep skips the environment call, so fakes record nothing for it.
    if (sleep.count() > 0) env.sleep(sleep);
    waited += sleep;
  }
}

}  // namespace commons::retry
