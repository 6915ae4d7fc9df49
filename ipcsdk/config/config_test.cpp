#include "ipcsdk/config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
  for (const auto& c : cases) {
    if (c.env) {
      setenv("MY_FUNCTION_KRN", c.env, 1);
    } else {
      unsetenv("MY_FUNCTION_KRN");
    }
    Init();
    EXPECT_EQ(LoggerName(), c.want) << (c.env ? c.env : "(unset)");
  }
  unsetenv("MY_FUNCTION_KRN");
  Init();
}

}  // namespace
}  // namespace ipcsdk::config
