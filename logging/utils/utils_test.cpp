/*
 * Checks in one test, with the variable changed through ScopedEnv, that an unset and an empty
 * MY_FUNCTION_KRN both yield the default, while a set value comes back unchanged.
 */
#include "logging/utils/utils.h"

#include <gtest/gtest.h>

#include "commons/testkit/scoped_env.h"

namespace logging::utils {
namespace {

TEST(LoggerNameTest, EnvironmentWinsUnlessUnsetOrEmpty) {
  commons::testkit::ScopedEnv env;
  env.Unset("MY_FUNCTION_KRN");
  EXPECT_EQ(GetLoggerNameFromFunctionKrnEnvVar("link_warden"), "link_warden");
  env.Set("MY_FUNCTION_KRN", "");
  EXPECT_EQ(GetLoggerNameFromFunctionKrnEnvVar("link_warden"), "link_warden");
  env.Set("MY_FUNCTION_KRN", "krn:kvo:tessel:::function:DWLinkwarden");
  EXPECT_EQ(GetLoggerNameFromFunctionKrnEnvVar("link_warden"), "krn:kvo:tessel:::function:DWLinkwarden");
}

}  // namespace
}  // namespace logging::utils
