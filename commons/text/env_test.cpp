#include "commons/text/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace commons::text {
namespace {

// Unset and set empty are told apart where it matters (a variable that,
// once set, decides even when empty).
TEST(EnvTest, UnsetEmptyAndSet) {
  const char* name = "LW_ENV_TEST_VARIABLE";
  ::unsetenv(name);
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(Getenv(name), "");
  EXPECT_EQ(ProcessEnv()(name), "");

  ::setenv(name, "", 1);
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>(""));
  EXPECT_EQ(Getenv(name), "");

  ::setenv(name, "value", 1);
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>("value"));
  EXPECT_EQ(Getenv(name), "value");
  EXPECT_EQ(ProcessEnv()(name), "value") << "read afresh, not remembered";
  ::unsetenv(name);
  EXPECT_EQ(ProcessEnv()(name), "");
}

}  // namespace
}  // namespace commons::text
