/*
 * Tests Format's verbs, flags, widths and precision against each kind of argument, and how a bad
 * directive or argument is written into the output instead of failing. A wrong kind becomes
 * %!verb(type=value) and an absent argument (MISSING). A percent with no verb after it becomes
 * %!(NOVERB), and unused arguments are listed after %!(EXTRA ...). Errorf is checked to carry the
 * same filled text.
 */
#include "commons/text/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

namespace commons::text {
namespace {

using namespace std::chrono_literals;

// Gives %s and %#v distinct texts, showing which member each verb calls.
struct Named {
  std::string String() const { return "named"; }
  std::string GoString() const { return "Named{}"; }
};

TEST(FormatTest, VerbsOnTheirKinds) {
  const errors::Error err = errors::New("disk full");
  const errors::Error none;
  const std::vector<std::string> list = {"A", "B C", "D"};
  // %v writes these as decimal numbers, while %s of a Bytes view over the first two writes the raw
  // bytes.
  const std::vector<uint8_t> bytes = {123, 34, 0};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s: %s", "ROUTER", ""), "ROUTER: "},
      {Format("%v|%d|%5d|%-5d|%05d", 42, -7, 3, 3, -3), "42|-7|    3|3    |-0003"},
      {Format("%v %v", true, false), "true false"},
      {Format("%d %v", uint64_t{18446744073709551615ULL}, uint32_t{7}), "18446744073709551615 7"},
      {Format("%s / %v", err, none), "disk full / <nil>"},
      {Format("%q", "a\"b\n"), R"("a\"b\n")"},
      {Format("%v", list), "[A B C D]"},
      {Format("%v", bytes), "[123 34 0]"},
      {Format("%s", Bytes{std::span<const uint8_t>(bytes.data(), 2)}), "{\""},
      {Format("%v %s", 1500us, 2min), "1.5ms 2m0s"},
      {Format("%T", TypeName{"*mqtt.PubAck"}), "*mqtt.PubAck"},
      {Format("%s %#v", Named{}, Named{}), "named Named{}"},
      {Format("%v %v %v", 50.0, 2.0, 0.5), "50 2 0.5"},
      {Format("%x %X", 255, std::string("\x01\xff")), "ff 01FF"},
      {Format("%.3s|%8s|%-8s|", "abcdef", "ab", "ab"), "abc|      ab|ab      |"},
      {Format("100%%"), "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// In "50% done" the space after % is read as a flag and d as the verb, so with no argument the
// output is 50, then %!d(MISSING), then one. In "%5" the width is read but no verb follows, and
// the unused 1 is listed as EXTRA.
TEST(FormatTest, StrayPercentAndWrongArgumentsAreWrittenNotRead) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("50% done"), "50%!d(MISSING)one"},
      {Format("trailing %"), "trailing %!(NOVERB)"},
      {Format("%s and %s", "one"), "one and %!s(MISSING)"},
      {Format("%d", "text"), "%!d(string=text)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("plain", 1, "x"), "plain%!(EXTRA int=1, string=x)"},
      {Format("%z", true), "%!z(bool=true)"},
      {Format("%5", 1), "%!(NOVERB)%!(EXTRA int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ErrorfCarriesTheFilledText) {
  EXPECT_EQ(Errorf("%s environment variable is missing", "GROUP_DEFINITION_FILE_DIR").Text(),
            "GROUP_DEFINITION_FILE_DIR environment variable is missing");
}

TEST(FormatTest, StringMapAndPointer) {
  const std::map<std::string, std::string> m = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(Format("%v", m), "map[a:1 b:2]");
  EXPECT_EQ(Format("%p", static_cast<const void*>(nullptr)), "0x0");
}

}  // namespace
}  // namespace commons::text
