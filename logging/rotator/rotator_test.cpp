/*
 * Checks which file names the log-file pattern accepts.
 */
#include "logging/rotator/rotator.h"

#include <gtest/gtest.h>

namespace logging::rotator {
namespace {

TEST(RotatorTest, LogFileNames) {
  const auto& p = LogFileNamePattern();
  ASSERT_TRUE(p.ok());
  for (const char* good : {"gateway.log", "a-b_c9.log"}) EXPECT_TRUE(re2::RE2::FullMatch(good, p)) << good;
  for (const char* bad : {".log", "a b.log", "x.log.1", "dir/x.log", "x.txt"}) {
    // PartialMatch tests the anchors too: "x.log.1" must fail even where a substring would match.
    EXPECT_FALSE(re2::RE2::PartialMatch(bad, p)) << bad;
  }
}

}  // namespace
}  // namespace logging::rotator
