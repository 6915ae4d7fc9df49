/*
 * Checks that Init recomputes the logger name for an unset, an empty and a set MY_FUNCTION_KRN.
 */
#include "ipcsdk/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "commons/testkit/scoped_env.h"

namespace ipcsdk::config {
namespace {

TEST(IpcSdkConfig, LoggerNameFollowsTheFunctionName) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* want;
  };
  const Case cases[] = {
      {nullptr, "tessel_runtime"},
      {"", "tessel_runtime"},
      {"krn:kvo:tessel:::function:Gateway", "krn:kvo:tessel:::function:Gateway"},
  };
  {
    commons::testkit::ScopedEnv env;
    for (const auto& c : cases) {
      if (c.env) {
        env.Set("MY_FUNCTION_KRN", c.env);
      } else {
        env.Unset("MY_FUNCTION_KRN");
      }
      // Without Init, LoggerName would keep the name cached in the first round.
      Init();
      EXPECT_EQ(LoggerName(), c.want) << (c.env ? c.env : "(unset)");
    }
  }
  // After env's scope closes, this recomputes the cached name from the environment as it then
  // stands.
  Init();
}

}  // namespace
}  // namespace ipcsdk::config
