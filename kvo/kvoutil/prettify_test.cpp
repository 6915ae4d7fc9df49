/*
 * Pins the exact text Prettify produces for the Outer and Inner test records: empty records, field
 * order and nesting, short and long lists, maps and bytes, quoting and number forms, and times.
 * Each test builds a record, prints it and compares whole strings, so any change of layout or
 * spacing shows here. The time tests run under several TZ settings through a fixture that sets and
 * restores the environment, showing the output does not depend on the process's zone.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "commons/testkit/scoped_env.h"
#include "kvo/kvoutil/kvoutil.h"
#include "kvo/kvoutil/records_test.h"

namespace kvo::kvoutil {
namespace {

using namespace std::chrono_literals;
using testing::Inner;
using testing::Named;
using testing::Outer;

TEST(Prettify, EmptyRecordIsBracesAroundAnEmptyLine) {
  // With no present field only the braces and the empty line between them remain.
  EXPECT_EQ(Prettify(Outer{}), "{\n\n}");
  EXPECT_EQ(Prettify(Inner{}), "{\n\n}");
}

TEST(Prettify, OneTextField) {
  Outer o;
  o.Text = "abc";
  EXPECT_EQ(Prettify(o), "{\n  Text: \"abc\"\n}");
}

TEST(Prettify, PresentFieldsInDeclarationOrderNestedTwoBlanksDeeper) {
  Outer o;
  o.NextToken = "";  // present though empty
  o.Count = -42;
  o.Flag = false;
  o.Nested = Named("n");
  // An Inner with nothing set prints as an empty record one level deeper, its closing brace at
  // four blanks.
  o.Nested->Deeper = std::make_shared<Inner>();
  // Items is present but empty, so it prints as [] rather than being skipped.
  o.Items.emplace();  // present, empty
  // secret is set but must not appear in the expected text below.
  o.secret = "hidden";
  EXPECT_EQ(Prettify(o),
            "{\n"
            "  Count: -42,\n"
            "  Flag: false,\n"
            "  Nested: {\n"
            "    Name: \"n\",\n"
            "    Deeper: {\n"
            "\n"
            "    }\n"
            "  },\n"
            "  Items: [],\n"
            "  NextToken: \"\"\n"
            "}");
}

TEST(Prettify, ShortListsStayOnOneLineLongerOnesBreak) {
  Outer o;
  o.Nums = {{1, 2, 3}};
  EXPECT_EQ(Prettify(o), "{\n  Nums: [1,2,3]\n}");
  // Four elements pass WriteList's three-element limit, so each goes on its own line; the nullopt
  // element is absent itself and prints as <invalid value>.
  o.Nums = {{1, std::nullopt, 3, 4}};
  EXPECT_EQ(Prettify(o),
            "{\n"
            "  Nums: [\n"
            "    1,\n"
            "    <invalid value>,\n"
            "    3,\n"
            "    4\n"
            "  ]\n"
            "}");
  o.Nums.reset();
  o.Items = {{Named("a"), nullptr}};
  // Two items stay on one line, yet the record inside is laid out one level deeper: its field at
  // six blanks and its brace at four.
  EXPECT_EQ(Prettify(o), "{\n  Items: [{\n      Name: \"a\"\n    },<invalid value>]\n}");
}

TEST(Prettify, MapsBytesAndTopLevelAbsence) {
  Outer o;
  // Keys print in the map's order, so absent comes before k in the expected text, and its missing
  // value prints as <invalid value>.
  o.Attrs = {{{"k", "v"}, {"absent", std::nullopt}}};
  o.Blob = record::Bytes{1, 2, 3, 4, 5};
  EXPECT_EQ(Prettify(o),
            "{\n"
            "  Blob: <binary> len 5,\n"
            "  Attrs: {\n"
            "    absent: <invalid value>,\n"
            "    k: \"v\"\n"
            "  }\n"
            "}");
  std::shared_ptr<Outer> none;
  // A null shared pointer gives a reference with no record behind it.
  EXPECT_EQ(Prettify(record::ref(std::as_const(none))), "<invalid value>");
  EXPECT_EQ(Prettify(record::Value()), "<invalid value>");
}

TEST(Prettify, ScalarForms) {
  struct Case {
    const char* name;
    std::function<void(Outer&)> set;
    const char* want;
  };
  const Case cases[] = {
      {"escapes", [](Outer& o) { o.Text = std::string("q\"b\\n\n\x01\x7f\xff", 9); },
       R"("q\"b\\n\n\x01\x7f\xff")"},
      {"tab and unicode", [](Outer& o) { o.Text = "\t\xc3\xa9"; }, "\"\\t\xc3\xa9\""},
      {"whole double", [](Outer& o) { o.Ratio = 3.0; }, "3"},
      {"fraction", [](Outer& o) { o.Ratio = 0.1; }, "0.1"},
      {"below 1e-4", [](Outer& o) { o.Ratio = 0.00001; }, "1e-05"},
      {"1e-4", [](Outer& o) { o.Ratio = 0.0001; }, "0.0001"},
      {"below 1e6", [](Outer& o) { o.Ratio = 123456; }, "123456"},
      {"1e6", [](Outer& o) { o.Ratio = 1e6; }, "1e+06"},
      {"many digits", [](Outer& o) { o.Ratio = 1234567.5; }, "1.2345675e+06"},
      {"negative zero", [](Outer& o) { o.Ratio = -0.0; }, "-0"},
      {"huge", [](Outer& o) { o.Ratio = DBL_MAX; }, "1.7976931348623157e+308"},
      {"tiny", [](Outer& o) { o.Ratio = std::numeric_limits<double>::denorm_min(); }, "5e-324"},
      {"nan", [](Outer& o) { o.Ratio = std::nan(""); }, "NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outer o;
    c.set(o);
    std::string got = Prettify(o);
    size_t colon = got.find(": ");
    ASSERT_NE(colon, std::string::npos) << got;
    // For the 14-character output of Ratio 3 the colon is at 9, so the value starts at 11 and runs
    // 14-9-4 = 1 character, leaving off the final newline and brace.
    EXPECT_EQ(got.substr(colon + 2, got.size() - colon - 4), c.want);
  }
}

// Times print in UTC, the zone every decoded time is held in, whatever the
// process's zone; the zones are given as rules, so no zone files are needed.
class PrettifyTime : public ::testing::Test {
 protected:
  // Restores TZ and calls tzset again so later tests see the original zone, not the last one set
  // here.
  void TearDown() override {
    env_.Restore();
    ::tzset();
  }
  // tzset makes the C library read the new TZ now rather than at some later time call.
  void Zone(const char* tz) {
    env_.Set("TZ", tz);
    ::tzset();
  }
  static std::string Shown(record::Timestamp t) {
    Outer o;
    o.When = t;
    return Prettify(o);
  }

 private:
  commons::testkit::ScopedEnv env_;
};

TEST_F(PrettifyTime, UTCWhateverTheZone) {
  const record::Timestamp summer{1499159101s};  // 2017-07-04 09:05:01 UTC
  const record::Timestamp winter{1484730000s};  // 2017-01-18 09:00:00 UTC
  struct Case {
    record::Timestamp t;
    const char* want;
  };
  // Whole seconds, fractions down to one microsecond, a time before the epoch and one at the end
  // of the four-digit years.
  const Case cases[] = {
      {summer, "2017-07-04 09:05:01 +0000 UTC"},
      {summer + 500ms, "2017-07-04 09:05:01.5 +0000 UTC"},
      {summer + 1us, "2017-07-04 09:05:01.000001 +0000 UTC"},
      {winter + 250ms, "2017-01-18 09:00:00.25 +0000 UTC"},
      {record::Timestamp{-1500ms}, "1969-12-31 23:59:58.5 +0000 UTC"},
      {record::Timestamp{253402300799s}, "9999-12-31 23:59:59 +0000 UTC"},
  };
  // Zones with summer time, half and quarter hours, an offset past midnight.
  for (const char* tz :
       {"UTC0", "PST8PDT,M3.2.0,M11.1.0", "IST-5:30", "<+0545>-5:45", "<-12>12", "<+14>-14"}) {
    // The zone is set before the whole table runs, so every expected string must hold under every
    // zone.
    Zone(tz);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(tz) + " " + c.want);
      EXPECT_EQ(Shown(c.t), std::string("{\n  When: ") + c.want + "\n}");
    }
  }
}

}  // namespace
}  // namespace kvo::kvoutil
