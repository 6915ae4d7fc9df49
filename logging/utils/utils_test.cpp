#include "logging/utils/utils.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace logging::utils {
namespace {

TEST(LoggerNameTest, EnvironmentWinsUnlessUnsetOrEmpty) {
  unsetenv("MY_FUNCTION_KRN");
  EXPECT_EQ(GetLoggerNameFromFunctionKrnEnvVar("link_warden"), "link_warden");
  setenv("MY_FUNCTION_KRN", "", 1);
  EXPECT_EQ(GetLoggerNameFromFunctionKrnEnvVar("link_warden"), "link_warden");
  setenv("MY_FUNCTION_KRN", "krn:kvo:tessel:::function:DWLinkwarden", 1);
  EXPECT_EQ(GetLoggerNameFromFunctionKrnEnvVar("link_warden"), "krn:kvo:tessel:::function:DWLinkwarden");
  unsetenv("MY_FUNCTION_KRN");
}

}  // namespace
}  // namespace logging::utils
