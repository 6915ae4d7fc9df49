#include "logging/record/record.h"

#include <gtest/gtest.h>

namespace logging::record {
namespace {

TEST(RecordTest, NoCallerPositionWhileDebugIsOff) {
  const commons::text::Arg args[] = {commons::text::Arg("x")};
  auto r = CreateLogRecord(std::source_location::current(), LogLevel::kInfo, "m %s", args);
  EXPECT_EQ(r.Message, "m x");
  EXPECT_EQ(r.Source, "");
  EXPECT_EQ(r.Line, 0);
  EXPECT_EQ(r.Severity, LogLevel::kInfo);
}

TEST(RecordTest, CallerPositionWhileDebugIsOn) {
  SetDebugEnabled(true);
  const auto here = std::source_location::current();
  auto r = CreateLogRecord(here, LogLevel::kDebug, "plain", {});
  SetDebugEnabled(false);
  EXPECT_EQ(r.Source, "record_test.cpp");
  EXPECT_EQ(r.Line, static_cast<int>(here.line()));
}

TEST(RecordTest, TransformCallerResults) {
  EXPECT_EQ(transformCallerResults("/a/b/conn.cpp", 42, true), std::make_pair(std::string("conn.cpp"), 42));
  EXPECT_EQ(transformCallerResults("conn.cpp", 7, true), std::make_pair(std::string("conn.cpp"), 7));
  EXPECT_EQ(transformCallerResults("", 0, false), std::make_pair(std::string("???"), 1));
}

}  // namespace
}  // namespace logging::record
