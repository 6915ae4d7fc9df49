/*
 * Checks both layouts of FormatLocallanternMessage: the short form across levels and awkward
 * messages, and the long form while the process-wide debug switch is briefly on.
 */
#include "logging/formatter/formatter.h"

#include <gtest/gtest.h>

namespace logging::formatter {
namespace {

record::LogRecordT Make(record::LogLevel level, std::string message) {
  return {level, std::chrono::system_clock::now(), "conn.cpp", 12, std::move(message)};
}

TEST(FormatterTest, ShortFormKeepsTheMessageWhole) {
  struct {
    record::LogLevel level;
    const char* message;
    const char* want;
  } cases[] = {
      {record::LogLevel::kInfo, "MQTT server started", "[INFO]-MQTT server started"},
      {record::LogLevel::kError, "two\nlines", "[ERROR]-two\nlines"},
      {record::LogLevel::kWarn, "", "[WARN]-"},
      {record::LogLevel::kFatal, "100% sure", "[FATAL]-100% sure"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatLocallanternMessage(Make(c.level, c.message)), c.want);
}

TEST(FormatterTest, LongFormWhileDebugging) {
  // The switch is process-wide, so it is turned off again before the check, which leaves later
  // tests on the short form.
  record::SetDebugEnabled(true);
  const std::string line = FormatLocallanternMessage(Make(record::LogLevel::kDebug, "m"));
  record::SetDebugEnabled(false);
  EXPECT_EQ(line, "[DEBUG]-conn.cpp:12,m");
}

}  // namespace
}  // namespace logging::formatter
