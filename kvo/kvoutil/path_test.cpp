/*
 * Checks the path expressions of ValuesAtPath and SetValueAtPath against the Outer and Inner test
 * records. Reads are table-driven: each path is evaluated on one sample record and the values are
 * compared through Prettify, so a string shows in quotes and an absent field gives no entry at
 * all. Writes start from an empty or sample record and check the fields afterwards. They show that
 * intermediate records are created, that list indexes stay in range, and that an unknown name or a
 * value of the wrong shape leaves the record unchanged.
 */
#include <gtest/gtest.h>

#include "kvo/kvoutil/kvoutil.h"
#include "kvo/kvoutil/records_test.h"

namespace kvo::kvoutil {
namespace {

using testing::Inner;
using testing::Named;
using testing::Outer;

// Wraps s as a present string value, the shape a string field expects; used both to set fields and
// to compare read results.
record::Value Text(std::string s) {
  return record::Value::of(std::optional<std::string>(s));
}

// Renders each value with Prettify, so a failing case prints readable text with strings in their
// quotes.
std::vector<std::string> Texts(const std::vector<record::Value>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(Prettify(v));
  return out;
}

// A present token, a present but empty Text, a nested name, a three-item list whose middle element
// is null, two texts and an empty map; the cases below depend on each of these.
Outer Sample() {
  Outer o;
  o.NextToken = "tok";
  o.Text = "";
  o.Nested = Named("n");
  o.Items = {{Named("a"), nullptr, Named("c")}};
  o.Texts = {{"x", "y"}};
  o.Attrs.emplace();
  return o;
}

TEST(ValuesAtPath, Selections) {
  struct Case {
    const char* path;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"nextToken", {"\"tok\""}},
      {"NextToken", {"\"tok\""}},
      {"text", {"\"\""}},  // a present empty text is a value
      {"count", {}},       // absent: no value
      {"missing", {}},
      {"nested.name", {"\"n\""}},
      {"nested.deeper.name", {}},
      {"texts", {"\"x\"", "\"y\""}},
      {"items[0].name", {"\"a\""}},
      {"items[-1].name", {"\"c\""}},
      {"items[1].name", {}},
      {"items[7]", {}},
      {"items[*].name", {"\"a\"", "\"c\""}},
      {"items[].name", {"\"a\"", "\"c\""}},
      {"attrs", {}},  // an empty map gives no values
      {"count || nextToken", {"\"tok\""}},
      {"nested.name || nextToken", {"\"n\""}},
      {"\"nextToken\"", {"\"tok\""}},
      {"secret", {}},  // private fields are not reachable
  };
  // secret is set only here, so its case shows that a present value is still not reachable by
  // path.
  Outer o = Sample();
  o.secret = "s";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = ValuesAtPath(o, c.path);
    // A parse error stops the loop at once, so the failing path is the one in the trace.
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(Texts(got.value), c.want);
  }
}

TEST(ValuesAtPath, ValuesAreCopiesThatOutliveTheRecord) {
  std::vector<record::Value> values;
  {
    Outer o = Sample();
    // The inner scope destroys o before the value is read, so an equal value afterwards shows the
    // result holds its own copy.
    values = ValuesAtPath(o, "nextToken").value;
  }
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0], Text("tok"));
}

TEST(ValuesAtPath, MalformedExpressionsAreErrors) {
  Outer o = Sample();
  // Unclosed brackets and quotes, empty components, a non-numeric index, a trailing operator, a
  // leading digit and a bare blank each must give an error and no partial values.
  for (const char* path : {"items[", "a..b", "a.", "items[x]", "\"open", "a |", "1abc", "a b"}) {
    SCOPED_TRACE(path);
    auto got = ValuesAtPath(o, path);
    EXPECT_TRUE(got.err);
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(SetValueAtPath, CreatesIntermediateRecordsAndSetsTheField) {
  Outer o;
  SetValueAtPath(o, "nested.deeper.name", Text("v"));
  ASSERT_TRUE(o.Nested);
  ASSERT_TRUE(o.Nested->Deeper);
  EXPECT_EQ(o.Nested->Deeper->Name, "v");
  // Only the named leaf is set; the Nested record created on the way stays otherwise empty.
  EXPECT_FALSE(o.Nested->Name.has_value());
}

TEST(SetValueAtPath, NamesIgnoreCaseAndNoValueMakesTheFieldAbsent) {
  Outer o = Sample();
  SetValueAtPath(o, "nextToken", Text("next"));
  EXPECT_EQ(o.NextToken, "next");
  // A default Value has no contents, and setting it clears the field; the upper-case path reaches
  // the same field.
  SetValueAtPath(o, "NEXTTOKEN", record::Value());
  EXPECT_FALSE(o.NextToken.has_value());
  SetValueAtPath(o, "nested", record::Value());
  EXPECT_FALSE(o.Nested);
  // A field that does not exist, or a value of another shape, changes nothing.
  SetValueAtPath(o, "nope", Text("x"));
  // Count holds an int64, so a string value is refused and Count stays absent; the int64 value on
  // the next call succeeds.
  SetValueAtPath(o, "count", Text("x"));
  EXPECT_FALSE(o.Count.has_value());
  SetValueAtPath(o, "count", record::Value::of(std::optional<int64_t>(5)));
  EXPECT_EQ(o.Count, 5);
}

TEST(SetValueAtPath, ListElements) {
  Outer o = Sample();
  // -1 counts from the end: with three items it picks index 2.
  SetValueAtPath(o, "Items[-1].Name", Text("last"));
  EXPECT_EQ((*o.Items)[2]->Name, "last");
  EXPECT_EQ((*o.Items)[0]->Name, "a");

  // An empty [] selects every element, like [*] in reads.
  SetValueAtPath(o, "Items[].Name", Text("all"));
  EXPECT_EQ((*o.Items)[0]->Name, "all");
  EXPECT_FALSE((*o.Items)[1]);  // absent elements are passed over
  EXPECT_EQ((*o.Items)[2]->Name, "all");

  // Out of range never grows the list.
  SetValueAtPath(o, "Items[3].Name", Text("x"));
  SetValueAtPath(o, "Items[-4].Name", Text("x"));
  EXPECT_EQ(o.Items->size(), 3u);
  // An index too large for any integer type is also out of range and leaves the list as it was.
  SetValueAtPath(o, "Items[99999999999999999999].Name", Text("x"));
  EXPECT_EQ(o.Items->size(), 3u);
}

TEST(SetValueAtPath, AlternativesStopAtTheFirstThatNamesAField) {
  Outer o;
  SetValueAtPath(o, "Missing||NextToken", Text("b"));
  EXPECT_EQ(o.NextToken, "b");
  // Text names a field, so the write stops there even though NextToken already holds a value.
  SetValueAtPath(o, "Text||NextToken", Text("c"));
  EXPECT_EQ(o.Text, "c");
  EXPECT_EQ(o.NextToken, "b");
}

TEST(SetValueAtPath, EmptyComponentsNameNothing) {
  Outer o;
  for (const char* path : {"", ".", "..text", " "}) {
    SetValueAtPath(o, path, Text("x"));
  }
  // The empty record prints as braces around an empty line, which shows no path above set a field.
  EXPECT_EQ(Prettify(o), "{\n\n}");
}

}  // namespace
}  // namespace kvo::kvoutil
