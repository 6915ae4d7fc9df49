/*
 * Checks that the three path functions depend on HOME alone. Each case supplies its own lookup, so
 * the process environment is never read or changed.
 */
#include "internal/shareddefaults/shareddefaults.h"

#include <gtest/gtest.h>

namespace kvo::shareddefaults {
namespace {

// Cleaning removes a doubled trailing slash and a "." segment, and an empty HOME leaves the paths
// relative to the working directory.
TEST(SharedDefaultsTest, PathsFollowHome) {
  struct Case {
    std::string home, credentials, config;
  };
  const Case cases[] = {
      {"", ".kvo/credentials", ".kvo/config"},
      {"/home/u", "/home/u/.kvo/credentials", "/home/u/.kvo/config"},
      {"/home/u//", "/home/u/.kvo/credentials", "/home/u/.kvo/config"},
      {"/", "/.kvo/credentials", "/.kvo/config"},
      {"rel/./dir", "rel/dir/.kvo/credentials", "rel/dir/.kvo/config"},
  };
  for (const auto& c : cases) {
    // Any variable other than HOME reads as "unexpected", so looking up a wrong name would show in
    // the paths.
    const Getenv env = [&](std::string_view name) {
      return name == "HOME" ? c.home : std::string("unexpected");
    };
    EXPECT_EQ(UserHomeDir(env), c.home);
    EXPECT_EQ(SharedCredentialsFilename(env), c.credentials) << c.home;
    EXPECT_EQ(SharedConfigFilename(env), c.config) << c.home;
  }
}

}  // namespace
}  // namespace kvo::shareddefaults
