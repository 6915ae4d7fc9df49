/*
 * Exercises ReadJson against exact error texts, the depth limit and freeing of deep trees, string
 * escapes and replacement characters, member order with duplicates, raw views into the input, and
 * numbers kept as literal text.
 */
#include "group/model/json.h"

#include <gtest/gtest.h>

#include <string>

namespace group::model {
namespace {

using Kind = JsonValue::Kind;

// Each input must fail, and the whole error text is compared, so a change to a context phrase or
// to the quoting of the character shows up here.
TEST(ReadJsonTest, SyntaxErrorsNameTheCharacterAndWhereItWasMet) {
  struct {
    std::string input;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"Krn":"a")", "unexpected end of JSON input"},
      {R"({"Krn":"a)", "unexpected end of JSON input"},
      {R"({"Krn")", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {R"("\u12)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {"{} x", "invalid character 'x' after top-level value"},
      {R"({"a":1}})", "invalid character '}' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"fals", "unexpected end of JSON input"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {"\"a\tb\"", R"(invalid character '\t' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {R"("\ud800\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
  };
  for (const auto& c : cases) {
    auto [value, err] = ReadJson(c.input);
    // Stops at the first input that parses, with that input in the message.
    ASSERT_TRUE(err) << c.input;
    // The input is printed with a failure, to tell the cases apart.
    EXPECT_EQ(err.Text(), c.error) << c.input;
  }
}

TEST(ReadJsonTest, NestingIsLimitedAndDeepDocumentsAreFreedWithoutRecursion) {
  // Builds depth opening brackets followed by as many closing ones.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 10000 is exactly the limit, since at most that many arrays are open at once.
  auto [deep, err] = ReadJson(nested(10000));
  ASSERT_FALSE(err) << err.Text();
  // The outermost array holds one element, the next array down.
  EXPECT_EQ(deep.items.size(), 1u);

  // One level more trips the depth check on the last '['.
  auto [tooDeep, tooDeepErr] = ReadJson(nested(10001));
  ASSERT_TRUE(tooDeepErr);
  // The error names the bracket at which the limit was reached.
  EXPECT_EQ(tooDeepErr.Text(), "invalid character '[' exceeded max depth");

  // A cut-short deep document is released after the error as well.
  auto [cut, cutErr] = ReadJson(std::string(10000, '['));
  ASSERT_TRUE(cutErr);
  EXPECT_EQ(cutErr.Text(), "unexpected end of JSON input");
}

// Each input must parse to a string whose decoded text equals the expected bytes exactly.
TEST(ReadJsonTest, StringsDecodeEscapesAndReplaceWhatIsNotText) {
  struct {
    std::string input;
    std::string want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {R"("\ud800")", "\xEF\xBF\xBD"},            // a lone high surrogate
      {R"("\udc00x")", "\xEF\xBF\xBDx"},          // a lone low surrogate
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},                                                        // not followed by a low one
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},  // the second pair holds
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\"a\xFF"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},                                                         // invalid byte
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong form
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // cut-short sequence
  };
  // Stops at the first input that fails, printing the error text.
  for (const auto& c : cases) {
    auto [value, err] = ReadJson(c.input);
    ASSERT_FALSE(err) << c.input << ": " << err.Text();
    EXPECT_EQ(value.kind, Kind::kString);
    EXPECT_EQ(value.text, c.want) << c.input;
  }
}

// Checks member order, a repeated name kept as a second member, names compared by case, and nested
// kinds.
TEST(ReadJsonTest, MembersKeepDocumentOrderAndDuplicates) {
  auto [value, err] = ReadJson(R"({"b":1,"a":"x","b":[true,null],"B":{}})");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(value.kind, Kind::kObject);
  ASSERT_EQ(value.members.size(), 4u);
  EXPECT_EQ(value.members[0].name, "b");
  // A number's text is its literal, not a converted value.
  EXPECT_EQ(value.members[0].value.text, "1");
  EXPECT_EQ(value.members[1].name, "a");
  EXPECT_EQ(value.members[2].name, "b");
  ASSERT_EQ(value.members[2].value.kind, Kind::kArray);
  ASSERT_EQ(value.members[2].value.items.size(), 2u);
  EXPECT_EQ(value.members[2].value.items[0].kind, Kind::kBool);
  EXPECT_TRUE(value.members[2].value.items[0].boolean);
  EXPECT_EQ(value.members[2].value.items[1].kind, Kind::kNull);
  EXPECT_EQ(value.members[3].name, "B");
  EXPECT_EQ(value.members[3].value.kind, Kind::kObject);
}

// White space before and after the top-level value is outside its raw view; spaces inside a
// container stay in it.
TEST(ReadJsonTest, ValuesKeepTheirRawText) {
  const std::string input = R"( {"n": -0 , "f": 1.5e+3, "s": "a\u0041", "o": { "x" : [ 1 ] } } )";
  auto [value, err] = ReadJson(input);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(value.members.size(), 4u);
  EXPECT_EQ(value.raw, R"({"n": -0 , "f": 1.5e+3, "s": "a\u0041", "o": { "x" : [ 1 ] } })");
  // A number's raw view ends at its last digit, before the space that follows.
  EXPECT_EQ(value.members[0].value.raw, "-0");
  EXPECT_EQ(value.members[0].value.text, "-0");
  EXPECT_EQ(value.members[1].value.raw, "1.5e+3");
  // Raw keeps the escape as written, while text holds the decoded character.
  EXPECT_EQ(value.members[2].value.raw, R"("a\u0041")");
  EXPECT_EQ(value.members[2].value.text, "aA");
  // A nested container's raw view runs from its own opening brace to its closing one.
  EXPECT_EQ(value.members[3].value.raw, R"({ "x" : [ 1 ] })");
  EXPECT_EQ(value.members[3].value.members[0].value.raw, "[ 1 ]");
}

// Values no fixed-width type can hold still parse, and their text is the input unchanged.
TEST(ReadJsonTest, NumbersBeyondEveryRangeAreStillNumbers) {
  for (const char* input : {"1e400", "-1e400", "123456789012345678901234567890", "-0.0e-0"}) {
    auto [value, err] = ReadJson(input);
    ASSERT_FALSE(err) << input << ": " << err.Text();
    EXPECT_EQ(value.kind, Kind::kNumber);
    EXPECT_EQ(value.text, input);
  }
}

}  // namespace
}  // namespace group::model
