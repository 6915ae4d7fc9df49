/*
 * Table tests for the text and JSON parsers of the model's value types. Each case parses into a
 * value that already holds a known marker, so a refused input can be seen to leave that value
 * unchanged and to give an error that repeats the input. Accepted inputs are checked through
 * value() or read back through String().
 */
#include "group/model/types.h"

#include <gtest/gtest.h>

#include <chrono>

namespace group::model {
namespace {

using namespace std::chrono_literals;

TEST(LogLevelTest, UnmarshalTextTakesOnlyTheSixUpperCaseTexts) {
  // Accepted levels map TRACE through FATAL to 1 through 6. Matching is exact: any other case, any
  // surrounding space or a longer word is refused.
  struct {
    const char* text;
    int64_t value;  // 0: refused
  } cases[] = {
      {"TRACE", 1}, {"DEBUG", 2}, {"INFO", 3},  {"WARN", 4},  {"ERROR", 5},   {"FATAL", 6},
      {"info", 0},  {"Info", 0},  {" INFO", 0}, {"INFO ", 0}, {"WARNING", 0}, {"", 0},
  };
  for (const auto& c : cases) {
    // Starts from DEBUG so that a refused text can be seen to change nothing.
    LogLevel level = LogLevel::kDebug;
    const commons::errors::Error err = level.UnmarshalText(c.text);
    if (c.value == 0) {
      ASSERT_TRUE(err) << c.text;
      // The error text is the fixed prefix followed by the input exactly as given.
      EXPECT_EQ(err.Text(), std::string("Invalid log level: ") + c.text);
      EXPECT_EQ(level, LogLevel::kDebug) << "a refused text leaves the level as it was";
    } else {
      ASSERT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(level.value(), c.value);
      EXPECT_EQ(level.String(), c.text) << "the text form reads back";
    }
  }
}

TEST(LogLevelDeathTest, StringOfAnInvalidLevelAborts) {
  // 0 and 7 lie just outside 1..6, and -1 is negative. String() on any of them ends the process
  // with this message instead of returning a text.
  for (int64_t value : {0, 7, -1}) {
    EXPECT_DEATH((void)LogLevel(value).String(),
                 "unable to convert LogLevel to string because it's an invalid value")
        << value;
  }
}

TEST(StorageTypeTest, AcceptsTheTwoStoresExactly) {
  for (const char* text : {"FileSystem", "KVOSkylantern"}) {
    StorageType type;
    ASSERT_FALSE(type.UnmarshalText(text)) << text;
    EXPECT_EQ(type.String(), text);
  }
  for (const char* text : {"filesystem", "FILESYSTEM", "FileSystem ", ""}) {
    // Starts from a valid store so that a refusal is seen to keep it. Names must match in case and
    // without trailing space.
    StorageType type(std::string("FileSystem"));
    const commons::errors::Error err = type.UnmarshalText(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), std::string("Invalid type: ") + text);
    EXPECT_EQ(type, "FileSystem");
  }
}

TEST(ComponentTypeTest, AcceptsTheThreeComponentsExactly) {
  for (const char* text : {"Crash", "Tessel", "DuskwillowSystem"}) {
    ComponentType type;
    ASSERT_FALSE(type.UnmarshalText(text)) << text;
    EXPECT_EQ(type.String(), text);
  }
  for (const char* text : {"tessel", "System", ""}) {
    // A default-constructed type reads back as an empty text, and a refused text keeps it that
    // way. "System" alone does not match the name that ends in it.
    ComponentType type;
    const commons::errors::Error err = type.UnmarshalText(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.Text(), std::string("Invalid component type: ") + text);
    EXPECT_EQ(type.String(), "");
  }
}

// Durations take h, m and s units, fractions such as 1.5h (= 90min) and sums such as 2h45m. A bare
// "0" needs no unit. "-0s" is zero and is accepted, while any value below zero is refused. Unknown
// units, missing units and leading spaces are refused with the parser's own message.
TEST(RetentionTest, UnmarshalTextTable) {
  struct {
    const char* text;
    std::chrono::nanoseconds want;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"720h", 720h, nullptr},
      {"1.5h", 90min, nullptr},
      {"2h45m", 2h + 45min, nullptr},
      {"90s", 90s, nullptr},
      {"0", 0s, nullptr},
      {"0s", 0s, nullptr},
      {"-0s", 0s, nullptr},
      {"-1s", 0s, "'Retention' should be larger than 0"},
      {"-1.5h", 0s, "'Retention' should be larger than 0"},
      {"5d", 0s, "time: unknown unit \"d\" in duration \"5d\""},
      {"10", 0s, "time: missing unit in duration \"10\""},
      {"", 0s, "time: invalid duration \"\""},
      {" 1h", 0s, "time: invalid duration \" 1h\""},
  };
  for (const auto& c : cases) {
    // Starts at 7s so that each refused text can be seen to keep the old value.
    Retention retention(7s);
    const commons::errors::Error err = retention.UnmarshalText(c.text);
    if (c.error != nullptr) {
      ASSERT_TRUE(err) << c.text;
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(retention.value(), 7s) << c.text;
    } else {
      ASSERT_FALSE(err) << c.text << ": " << err.Text();
      EXPECT_EQ(retention.value(), c.want) << c.text;
    }
  }
}

TEST(SizeTest, UnmarshalJSONTable) {
  // Anything but plain ASCII digits fails this pattern before any range check: a quoted number, a
  // sign, a fraction, an exponent, null, an object, an empty input or a trailing newline.
  const std::string pattern = "The format of the 'Space' needs to satisfy regex: ^(\\d+)$";
  // The count is in KiB and is stored in bytes, so 128 gives 128 × 1024 = 131072. 9007199254740991
  // × 1024 = 9223372036854774784 still fits in int64. One more gives 2^63, which does not fit, so
  // that count and every larger one is refused as out of range. "0" and "00" pass the pattern but
  // fail the >=1 rule.
  struct {
    const char* raw;
    int64_t bytes;
    std::string error;  // empty: accepted
  } cases[] = {
      {"128", 131072, ""},
      {"1", 1024, ""},
      {"9007199254740991", 9223372036854774784, ""},  // the largest that fits in bytes
      {"\"128\"", 0, pattern},
      {"-5", 0, pattern},
      {"+5", 0, pattern},
      {"1.5", 0, pattern},
      {"1e3", 0, pattern},
      {"null", 0, pattern},
      {"true", 0, pattern},
      {"{}", 0, pattern},
      {"", 0, pattern},
      {"128\n", 0, pattern},
      {"0", 0, "'Space' needs to be >=1"},
      {"00", 0, "'Space' needs to be >=1"},
      {"9007199254740992", 0, "parsing \"9007199254740992\": value out of range"},
      {"9223372036854775807", 0, "parsing \"9223372036854775807\": value out of range"},
      {"99999999999999999999", 0, "parsing \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    // Starts at 5 so that any refusal is seen to leave the size unchanged.
    Size size(5);
    const commons::errors::Error err = size.UnmarshalJSON(c.raw);
    if (!c.error.empty()) {
      ASSERT_TRUE(err) << c.raw;
      EXPECT_EQ(err.Text(), c.error);
      EXPECT_EQ(size.value(), 5) << c.raw;
    } else {
      ASSERT_FALSE(err) << c.raw << ": " << err.Text();
      EXPECT_EQ(size.value(), c.bytes) << c.raw;
    }
  }
}

}  // namespace
}  // namespace group::model
