/*
 * Checks that ScopedEnv puts variables back in three situations. The first is a variable that was
 * set, set to empty or unset, after several changes and after the list constructor. The second is
 * a scope left through a fatal assertion or an exception. The third is an explicit Restore, after
 * which the helper is used again. Get and Put read and write a variable as an optional, where no
 * value means unset.
 */
#include "commons/testkit/scoped_env.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>

namespace commons::testkit {
namespace {

constexpr const char* kA = "LW_SCOPED_ENV_TEST_A";
constexpr const char* kB = "LW_SCOPED_ENV_TEST_B";

std::optional<std::string> Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void Put(const char* name, std::optional<std::string> value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Whatever the scope does to a variable, it is as before once the scope is
// over: set to its old value (empty counts as set), or not set at all.
TEST(ScopedEnv, PutsBackWhatWasThere) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
  } const cases[] = {{"was set", "old"}, {"was empty", ""}, {"was not set", std::nullopt}};
  for (const auto& c : cases) {
    // Puts the variable into the case's starting state before each scope.
    Put(kA, c.before);
    {
      ScopedEnv env;
      env.Set(kA, "first");
      EXPECT_EQ(Get(kA), "first") << c.name;
      // After Set, Unset and Set again, only the value saved at the first change is put back when
      // the scope ends.
      env.Unset(kA);
      EXPECT_EQ(Get(kA), std::nullopt) << c.name;
      env.Set(kA, "second");
      EXPECT_EQ(Get(kA), "second") << c.name;
    }
    EXPECT_EQ(Get(kA), c.before) << c.name;
    {
      ScopedEnv env({{kA, "x"}, {kB, "y"}});
      EXPECT_EQ(Get(kA), "x") << c.name;
      EXPECT_EQ(Get(kB), "y") << c.name;
    }
    EXPECT_EQ(Get(kA), c.before) << c.name;
    // kB must be unset before every case, and nothing in this test sets it outside a scope.
    EXPECT_EQ(Get(kB), std::nullopt) << c.name;
  }
  ::unsetenv(kA);
}

void SetThenFail() {
  ScopedEnv env({{kA, "inside"}});
  // FAIL returns from this function, so env's destructor runs as the scope is left early and the
  // variable is unset again.
  FAIL() << "leaving early";
}

TEST(ScopedEnv, PutsBackOnAnEarlyExit) {
  ::unsetenv(kA);
  EXPECT_FATAL_FAILURE(SetThenFail(), "leaving early");
  EXPECT_EQ(Get(kA), std::nullopt) << "after a failed assertion";

  ::setenv(kA, "outer", 1);
  EXPECT_THROW(
      {
        ScopedEnv env;
        env.Unset(kA);
        throw std::runtime_error("thrown");
      },
      std::runtime_error);
  EXPECT_EQ(Get(kA), "outer") << "after an exception";
  ::unsetenv(kA);
}

TEST(ScopedEnv, RestoreNowAndUseAgain) {
  ::setenv(kA, "outer", 1);
  ScopedEnv env({{kA, "inner"}});
  // Restore also empties the saved list, so the next Set saves "outer" afresh and the second
  // Restore puts it back again.
  env.Restore();
  EXPECT_EQ(Get(kA), "outer");
  env.Set(kA, "again");
  EXPECT_EQ(Get(kA), "again");
  env.Restore();
  EXPECT_EQ(Get(kA), "outer");
  ::unsetenv(kA);
}

}  // namespace
}  // namespace commons::testkit
