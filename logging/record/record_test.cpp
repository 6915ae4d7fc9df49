/*
 * Checks that caller positions appear only with the debug switch on, and that
 * transformCallerResults strips directories and marks unknown callers.
 */
#include "logging/record/record.h"

#include <gtest/gtest.h>

namespace logging::record {
namespace {

TEST(RecordTest, NoCallerPositionWhileDebugIsOff) {
  const commons::text::Arg args[] = {commons::text::Arg("x")};
  auto r = CreateLogRecord(Format("m %s").caller, LogLevel::kInfo, "m %s", args);
  EXPECT_EQ(r.Message, "m x");
  EXPECT_EQ(r.Source, "");
  EXPECT_EQ(r.Line, 0);
  EXPECT_EQ(r.Severity, LogLevel::kInfo);
}

TEST(RecordTest, CallerPositionWhileDebugIsOn) {
  SetDebugEnabled(true);
  // The position is the one of the code that names the format.
  const Format format("plain");
  // Format's default arguments take the position where it is constructed, one line above.
  const int line = __LINE__ - 1;
  auto r = CreateLogRecord(format.caller, LogLevel::kDebug, format.text, {});
  // The switch is process-wide, so it is turned off before the expectations to leave later tests
  // in the default state.
  SetDebugEnabled(false);
  EXPECT_EQ(r.Source, "record_test.cpp");
  EXPECT_EQ(r.Line, line);
}

TEST(RecordTest, TransformCallerResults) {
  EXPECT_EQ(transformCallerResults("/a/b/conn.cpp", 42, true),
            std::make_pair(std::string("conn.cpp"), 42));
  EXPECT_EQ(transformCallerResults("conn.cpp", 7, true),
            std::make_pair(std::string("conn.cpp"), 7));
  EXPECT_EQ(transformCallerResults("", 0, false), std::make_pair(std::string("???"), 1));
}

}  // namespace
}  // namespace logging::record
