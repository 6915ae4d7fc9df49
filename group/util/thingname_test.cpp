#include "group/util/thingname.h"

#include <gtest/gtest.h>

#include <string>

namespace group::util {
namespace {

TEST(LocateThingNameTest, FindsTheNameAfterTheFirstUsableThingSegment) {
  struct {
    std::string krn;
    std::string name;
  } cases[] = {
      {"krn:kvo:iot:eu-west-1:123456789012:thing/Sensor-1", "Sensor-1"},
      {"krn:kvo:iot:eu-west-1:123456789012:thing/", ""},
      {"thing/a/thing/b", "a/thing/b"},  // everything after the first one
      {"xthing/y", "y"},                 // not anchored at the start
      {"thing/a\rb", "a\rb"},            // only a line feed ends a line
      {"thing/a\nthing/b", "b"},         // the first has a line feed after it
      {"line\nthing/name", "name"},
      {"thing/a\n\nthing/\n\nthing/c d", "c d"},
      {"thing/caf\xC3\xA9", "caf\xC3\xA9"},
      {"thing/\xFF\xFE", "\xFF\xFE"},            // bytes that are no UTF-8 are kept as they are
      {"thing/\xE2\x80\xA8z", "\xE2\x80\xA8z"},  // a line separator is no line feed
  };
  for (const auto& c : cases) {
    auto [name, err] = LocateThingName(c.krn);
    ASSERT_FALSE(err) << c.krn << ": " << err.Text();
    EXPECT_EQ(name, c.name) << c.krn;
  }
}

TEST(LocateThingNameTest, RefusesNamesWithoutAUsableThingSegment) {
  const std::string cases[] = {
      "krn:kvo:iot:eu-west-1:123456789012:device/Sensor-1",
      "",
      "thing",
      "Thing/x",    // case matters
      "thing/a\n",  // "$" is the end of the text, not the end of a line
      "thing/a\nb",
      "thing/\n",
      "a\nthing/b\nc",
  };
  for (const auto& krn : cases) {
    auto [name, err] = LocateThingName(krn);
    ASSERT_TRUE(err) << krn;
    EXPECT_EQ(err.Text(), krn + " doesn't match a valid thing Krn regex: thing/(.*)$");
    EXPECT_EQ(name, "");
  }
}

}  // namespace
}  // namespace group::util
