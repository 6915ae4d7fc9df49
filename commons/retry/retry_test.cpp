/*
 * Tests drive Retry through FakeEnv, whose sleeps land on a fake clock and whose random draw is a
 * fixed factor, and through CountingTask, which fails with a numbered error until a chosen call.
 * Each test checks the calls made, the sleeps recorded and, on giving up, the full
 * retryTimeoutError text, so both the sleep series and the report format are pinned exactly.
 * Further cases cover early termination, zero attempts, saturating backoff and the process-wide
 * generator.
 */
#include "commons/retry/retry.h"

#include <gtest/gtest.h>

#include "commons/testkit/fake_clock.h"
#include "commons/text/format.h"

namespace commons::retry {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Sleeps on a fake clock instead of waiting; draws a fixed factor.
struct FakeEnv {
  explicit FakeEnv(double r) {
    env.sleep = clock.Sleeper();
    // Every jitter draw returns r, so each sleep is the truncated product of backoff and r.
    env.random = [r] { return r; };
  }
  testkit::FakeClock clock;
  Environment env;
};

// A task that fails with "attempt N" until `successAt` (0: never).
struct CountingTask {
  int calls = 0;
  int successAt = 0;
  Task task() {
    // The lambda captures this, so the CountingTask must outlive every call of the returned task.
    return [this] {
      ++calls;
      // calls is already 1 at the first check, so successAt 0 never matches and the task always
      // fails.
      if (calls == successAt) return errors::Error();
      return text::Errorf("attempt %d", calls);
    };
  }
};

TEST(Retry, SuccessAtOnceNeitherSleepsNorFails) {
  FakeEnv fake(0.5);
  CountingTask t{.successAt = 1};
  // Arguments in order: unit, multiplier, coefficient, cap, attempts, budget, jitter.
  EXPECT_FALSE(Retry("t", 1ms, 50, 2, 500, 10, 3s, true, t.task(), fake.env));
  EXPECT_EQ(t.calls, 1);
  EXPECT_TRUE(fake.clock.sleeps().empty());
}

TEST(Retry, OneAttemptAllowedReportsItsOneError) {
  FakeEnv fake(0.5);
  CountingTask t;
  errors::Error err = Retry("fn", 1ms, 50, 2, 500, 1, 3s, true, t.task(), fake.env);
  EXPECT_EQ(
      err.Text(),
      "the requested task has timed out, taskName: fn, haveTried: 1 out of 1, totalWaitTime: 0s, "
      "multiplier: 50, backoffCoefficient: 2, jitterEnabled: true, retryErrors: [attempt 1]");
  // With one attempt allowed, Retry gives up before any backoff is computed.
  EXPECT_TRUE(fake.clock.sleeps().empty());
  ASSERT_NE(err.As<retryTimeoutError>(), nullptr);
}

struct SeriesCase {
  const char* name;
  nanoseconds unit;
  double multiplier, coefficient, maxBackoff;
  uint64_t attempts;
  nanoseconds timeout;
  bool jitter;
  double random;
  std::vector<nanoseconds> wantSleeps;
  std::string wantText;
};

TEST(Retry, SleepSeries) {
  // Listener case traced: draws of 0.999 give 0.999, 1.998, 3.996 and 4.995 (5 × 0.999 after the
  // cap) units, truncated to 0, 1, 3 and 4 s. The 0 is skipped and the fifth attempt gives up, for
  // 8 s in total.
  const SeriesCase cases[] = {
      {"no jitter, capped at 500",
       1ms,
       50,
       2,
       500,
       8,
       1h,
       false,
       0.3,
       {50ms, 100ms, 200ms, 400ms, 500ms, 500ms, 500ms},
       "the requested task has timed out, taskName: no jitter, capped at 500, haveTried: 8 out of "
       "8, "
       "totalWaitTime: 2.25s, multiplier: 50, backoffCoefficient: 2, jitterEnabled: false, "
       "retryErrors: "
       "[attempt 1 attempt 2 attempt 3 attempt 4 attempt 5 attempt 6 attempt 7 attempt 8]"},
      // The listener's arguments: 1.0 x r truncates to no sleep before the second attempt.
      {"Listen on the configured port",
       1s,
       1,
       2,
       5,
       5,
       30s,
       true,
       0.999,
       {1s, 3s, 4s},
       "the requested task has timed out, taskName: Listen on the configured port, haveTried: 5 "
       "out of 5, "
       "totalWaitTime: 8s, multiplier: 1, backoffCoefficient: 2, jitterEnabled: true, retryErrors: "
       "[attempt 1 attempt 2 attempt 3 attempt 4 attempt 5]"},
      // The work loop's arguments with the largest draws: 3241 ms in all fits a budget of exactly
      // that.
      {"budget met exactly",
       1ms,
       50,
       2,
       500,
       10,
       3241ms,
       true,
       0.999999,
       {49ms, 99ms, 199ms, 399ms, 499ms, 499ms, 499ms, 499ms, 499ms},
       "the requested task has timed out, taskName: budget met exactly, haveTried: 10 out of 10, "
       "totalWaitTime: 3.241s, multiplier: 50, backoffCoefficient: 2, jitterEnabled: true, "
       "retryErrors: "
       "[attempt 1 attempt 2 attempt 3 attempt 4 attempt 5 attempt 6 attempt 7 attempt 8 attempt 9 "
       "attempt 10]"},
      // The sleep that would pass the budget is not taken.
      {"budget stops after 8",
       1ms,
       50,
       2,
       500,
       10,
       2741ms,
       true,
       0.999999,
       {49ms, 99ms, 199ms, 399ms, 499ms, 499ms, 499ms},
       "the requested task has timed out, taskName: budget stops after 8, haveTried: 8 out of 10, "
       "totalWaitTime: 2.243s, multiplier: 50, backoffCoefficient: 2, jitterEnabled: true, "
       "retryErrors: "
       "[attempt 1 attempt 2 attempt 3 attempt 4 attempt 5 attempt 6 attempt 7 attempt 8 <nil> "
       "<nil>]"},
      // Jitter draws of zero never sleep, so only the attempts end the series.
      {"zero draws",
       1ms,
       50,
       2,
       500,
       3,
       0s,
       true,
       0.0,
       {},
       "the requested task has timed out, taskName: zero draws, haveTried: 3 out of 3, "
       "totalWaitTime: 0s, "
       "multiplier: 50, backoffCoefficient: 2, jitterEnabled: true, retryErrors: [attempt 1 "
       "attempt 2 "
       "attempt 3]"},
      {"fractional factors",
       1500us,
       0.5,
       1.5,
       1e30,
       3,
       1h,
       false,
       0.0,
       {},
       "the requested task has timed out, taskName: fractional factors, haveTried: 3 out of 3, "
       "totalWaitTime: "
       "0s, multiplier: 0.5, backoffCoefficient: 1.5, jitterEnabled: false, retryErrors: [attempt "
       "1 "
       "attempt 2 attempt 3]"},
  };
  // Budget case traced: 0.999999 takes each backoff just under a whole unit, so 50 becomes 49 and
  // 500 becomes 499. The sum 49+99+199+399+499×5 is 3241, equal to the budget, and only a sleep
  // past what is left stops the series.
  for (const auto& c : cases) {
    FakeEnv fake(c.random);
    CountingTask t;
    errors::Error err = Retry(c.name, c.unit, c.multiplier, c.coefficient, c.maxBackoff, c.attempts,
                              c.timeout, c.jitter, t.task(), fake.env);
    // With a 2741 ms budget, seven sleeps reach 2243 ms and the next 499 ms exceeds the 498 left,
    // so attempts 9 and 10 print as <nil>.
    EXPECT_EQ(fake.clock.sleeps(), c.wantSleeps) << c.name;
    EXPECT_EQ(err.Text(), c.wantText) << c.name;
  }
}

TEST(Retry, SucceedsAfterFailures) {
  FakeEnv fake(0.5);
  CountingTask t{.successAt = 3};
  EXPECT_FALSE(Retry("t", 1ms, 50, 2, 500, 10, 3s, true, t.task(), fake.env));
  EXPECT_EQ(t.calls, 3);
  // A draw of 0.5 halves the first two backoffs, 50 and 100 ms; the third call succeeds before a
  // third sleep.
  EXPECT_EQ(fake.clock.sleeps(), (std::vector<nanoseconds>{25ms, 50ms}));
}

// Carries both bases so that Error::As<EarlyRetryTerminationError> finds it; the flag picks the
// ShouldRetry answer.
class Stop final : public errors::Detail, public EarlyRetryTerminationError {
 public:
  explicit Stop(bool retry) : retry_(retry) {}
  std::string Text() const override { return "stop?"; }
  std::string Error() const override { return Text(); }
  bool ShouldRetry() const override { return retry_; }

 private:
  bool retry_;
};

TEST(Retry, TaskErrorMayEndTheSeriesAtOnce) {
  FakeEnv fake(0.5);
  const errors::Error stop(std::make_shared<Stop>(false));
  int calls = 0;
  errors::Error err = Retry(
      "t", 1ms, 50, 2, 500, 10, 3s, true,
      [&] {
        ++calls;
        return stop;
      },
      fake.env);
  EXPECT_EQ(err, stop) << "returned unchanged, not wrapped";
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fake.clock.sleeps().empty());

  const errors::Error goOn(std::make_shared<Stop>(true));
  calls = 0;
  err = Retry(
      "t", 1ms, 50, 2, 500, 3, 3s, true,
      [&] {
        ++calls;
        return goOn;
      },
      fake.env);
  EXPECT_EQ(calls, 3);
  // A ShouldRetry of true behaves like any other failure, so all three attempts run and the result
  // is wrapped.
  EXPECT_NE(err.As<retryTimeoutError>(), nullptr);
}

TEST(Retry, ZeroAttemptsRunsTheTaskOnce) {
  FakeEnv fake(0.5);
  CountingTask t;
  errors::Error err = Retry("t", 1ms, 50, 2, 500, 0, 3s, true, t.task(), fake.env);
  EXPECT_EQ(t.calls, 1);
  EXPECT_NE(err.Text().find("haveTried: 1 out of 1"), std::string::npos) << err.Text();
}

TEST(Retry, HugeBackoffSaturatesInsteadOfOverflowing) {
  FakeEnv fake(0.5);
  CountingTask t;
  // The first backoff, 1e300 hours, saturates to the largest duration, which passes the 24 h
  // budget, so the series ends after one attempt without sleeping.
  errors::Error err = Retry("t", 1h, 1e300, 1e300, 1e308, 5, 24h, false, t.task(), fake.env);
  EXPECT_TRUE(fake.clock.sleeps().empty());
  EXPECT_NE(err.Text().find("haveTried: 1 out of 5"), std::string::npos) << err.Text();
}

TEST(Retry, ProcessWideDrawsStayInTheUnitInterval) {
  double lo = 1, hi = 0;
  for (int i = 0; i < 10000; ++i) {
    const double r = Float64();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  // The draws follow a fixed series, so whether these bounds hold does not vary between runs.
  EXPECT_LT(lo, 0.01);
  EXPECT_GT(hi, 0.99);
}

}  // namespace
}  // namespace commons::retry
