#include "commons/text/env.h"

#include <gtest/gtest.h>

#include "commons/testkit/scoped_env.h"

namespace commons::text {
namespace {

// Unset and set empty are told apart where it matters (a variable that,
// once set, decides even when empty).
TEST(EnvTest, UnsetEmptyAndSet) {
  const char* name = "LW_ENV_TEST_VARIABLE";
  testkit::ScopedEnv env;
  env.Unset(name);
  EXPECT_EQ(LookupEnv(name), std::nullopt);
  EXPECT_EQ(Getenv(name), "");
  EXPECT_EQ(ProcessEnv()(name), "");

  env.Set(name, "");
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>(""));
  EXPECT_EQ(Getenv(name), "");

  env.Set(name, "value");
  EXPECT_EQ(LookupEnv(name), std::optional<std::string>("value"));
  EXPECT_EQ(Getenv(name), "value");
  EXPECT_EQ(ProcessEnv()(name), "value") << "read afresh, not remembered";
  env.Unset(name);
  EXPECT_EQ(ProcessEnv()(name), "");
}

}  // namespace
}  // namespace commons::text
