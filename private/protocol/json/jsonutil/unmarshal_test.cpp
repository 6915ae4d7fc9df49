/*
 * Tests UnmarshalJSON and QuoteJSON against the fixture records Put, Kinds and WithPayload. The
 * cases cover which members are matched, how each JSON type converts into each field kind, and
 * which bodies are refused and with what message prefix. They also check how nesting depth and
 * oversized replies are bounded, and that what BuildJSON writes reads back unchanged. Each case
 * starts from a fresh record, so absence can be checked with Prettify's empty output.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kvo/kvoutil/kvoutil.h"
#include "private/protocol/json/jsonutil/jsonutil.h"
#include "private/protocol/json/jsonutil/records_test.h"

namespace kvo::protocol::jsonutil {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::Kinds;
using testing::Put;
using testing::WithPayload;

TEST(UnmarshalJSON, FillsDeclaredMembersAndIgnoresOthers) {
  // The key in the wrong case is skipped, and "x" and "extra" have no field. The null array
  // element leaves its slot empty but still counts toward the length of two.
  Put p;
  ASSERT_FALSE(UnmarshalJSON(p, R"({"logGroupName":"g","LogStreamName":"wrong case","x":1,
      "logEvents":[{"message":"m","timestamp":5,"extra":true},null]})"));
  EXPECT_EQ(p.LogGroupName, "g");
  EXPECT_FALSE(p.LogStreamName.has_value());
  ASSERT_TRUE(p.LogEvents.has_value());
  ASSERT_EQ(p.LogEvents->size(), 2u);
  EXPECT_EQ((*p.LogEvents)[0]->Message, "m");
  EXPECT_EQ((*p.LogEvents)[0]->Timestamp, 5);
  EXPECT_FALSE((*p.LogEvents)[1]);
}

TEST(UnmarshalJSON, EmptyNullAndEmptyObjects) {
  // Whitespace around the top-level null is accepted, and every one of these bodies leaves all
  // fields absent.
  for (const char* body : {"", "null", " null ", "{}"}) {
    Kinds k;
    EXPECT_FALSE(UnmarshalJSON(k, body)) << body;
    EXPECT_EQ(kvoutil::Prettify(k), "{\n\n}") << body;
  }
  Kinds k;
  // Empty containers differ from absence: each becomes present and empty.
  ASSERT_FALSE(UnmarshalJSON(k, R"({"e":{},"l":[],"m":{}})"));
  ASSERT_TRUE(k.E);
  EXPECT_EQ(kvoutil::Prettify(*k.E), "{\n\n}");
  EXPECT_TRUE(k.L.has_value() && k.L->empty());
  EXPECT_TRUE(k.M.has_value() && k.M->empty());
}

TEST(UnmarshalJSON, Scalars) {
  struct Case {
    const char* body;
    std::function<void(const Kinds&)> check;
  };
  // The integer rows work as follows. 2.9 and -2.9 truncate toward zero. ±1e300 are out of range
  // and give INT64_MIN. 9223372036854775807 rounds to 2^63 as a double, which is just past the
  // range, so it also gives INT64_MIN, while -2^63 is in range and converts to that same value.
  // 9223372036854774784 is 2^63 - 1024, the largest double below 2^63, and converts exactly. In
  // the duplicate "s" row the later key wins.
  const Case cases[] = {
      {R"({"i":2.9})", [](const Kinds& k) { EXPECT_EQ(k.I, 2); }},
      {R"({"i":-2.9})", [](const Kinds& k) { EXPECT_EQ(k.I, -2); }},
      {R"({"i":1e300})", [](const Kinds& k) { EXPECT_EQ(k.I, INT64_MIN); }},
      {R"({"i":-1e300})", [](const Kinds& k) { EXPECT_EQ(k.I, INT64_MIN); }},
      {R"({"i":9223372036854775807})", [](const Kinds& k) { EXPECT_EQ(k.I, INT64_MIN); }},
      {R"({"i":-9223372036854775808})", [](const Kinds& k) { EXPECT_EQ(k.I, INT64_MIN); }},
      {R"({"i":9223372036854774784})", [](const Kinds& k) { EXPECT_EQ(k.I, 9223372036854774784); }},
      {R"({"d":0.5,"b":true,"s":"x\u00e9\n"})",
       [](const Kinds& k) {
         EXPECT_EQ(k.D, 0.5);
         EXPECT_EQ(k.B, true);
         EXPECT_EQ(k.S, "x\xc3\xa9\n");
       }},
      {R"({"t":12.7})", [](const Kinds& k) { EXPECT_EQ(k.T, record::Timestamp{12s}); }},
      {R"({"t":-12.7})", [](const Kinds& k) { EXPECT_EQ(k.T, record::Timestamp{-12s}); }},
      {R"({"blob":"aGVsbG8="})",
       [](const Kinds& k) {
         EXPECT_EQ(k.Blob, (record::Bytes{'h', 'e', 'l', 'l', 'o'}));
       }},
      {R"({"blob":""})", [](const Kinds& k) { EXPECT_TRUE(k.Blob && k.Blob->empty()); }},
      {R"({"s":null,"i":null,"e":null,"l":null})",
       [](const Kinds& k) { EXPECT_EQ(kvoutil::Prettify(k), "{\n\n}"); }},
      {R"({"s":"first","s":"last"})", [](const Kinds& k) { EXPECT_EQ(k.S, "last"); }},
      {R"({"m":{"a":1,"b":"x"}})",
       [](const Kinds& k) {
         ASSERT_TRUE(k.M.has_value());
         EXPECT_EQ(k.M->size(), 2u);
         // "a" holds a number, which a string entry refuses. The map drops that error, so the key
         // exists without a value and the call succeeds.
         EXPECT_FALSE(k.M->at("a").has_value());
         EXPECT_EQ(k.M->at("b"), "x");
       }},
      {R"({"me":{"r":{"message":"m","timestamp":"bad"}}})",
       [](const Kinds& k) {
         // A map entry keeps what was read before its failure.
         ASSERT_TRUE(k.ME && k.ME->at("r"));
         EXPECT_EQ(k.ME->at("r")->Message, "m");
         EXPECT_FALSE(k.ME->at("r")->Timestamp.has_value());
       }},
      {R"({"doc":{"k":[1,"v"]}})",
       [](const Kinds& k) {
         ASSERT_TRUE(k.Doc);
         // The free-form member is stored whole, including its nested array and mixed types.
         EXPECT_EQ(k.Doc->dump(), R"({"k":[1,"v"]})");
       }},
      {R"({"hdr":"h","X-Hdr":"x","skip":"s","ign":"i"})",
       [](const Kinds& k) {
         // The reader looks for every field, whatever its location says.
         EXPECT_EQ(k.Hdr, "x");
         EXPECT_EQ(k.Skip, "s");
         EXPECT_EQ(k.Ign, "i");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Kinds k;
    commons::errors::Error err = UnmarshalJSON(k, c.body);
    // Every row here must succeed; refusals are tested separately.
    ASSERT_FALSE(err) << err.Text();
    c.check(k);
  }
}

TEST(UnmarshalJSON, Failures) {
  struct Case {
    const char* body;
    const char* prefix;
  };
  // The rows cover a document that is not an object, containers of the wrong shape, and scalars of
  // the wrong type (the target is absent, hence "<nil>"). They also cover an int32 field, which no
  // scalar reader takes, base64 with a bad character or missing padding, a timestamp past its
  // seconds bound, trailing text, a cut-off body, and a number too large for a double, which the
  // parser rejects.
  const Case cases[] = {
      {"[1]", "JSON value is not a structure ([1])"},
      {R"({"e":[]})", "JSON value is not a structure ([])"},
      {R"({"l":{}})", "JSON value is not a list ({})"},
      {R"({"m":[]})", "JSON value is not a map ([])"},
      {R"({"i":"5"})", "unsupported value: <nil> (*int64)"},
      {R"({"s":5})", "unsupported value: <nil> (*string)"},
      {R"({"s":true})", "unsupported value: <nil> (*string)"},
      {R"({"small":5})", "unsupported value: <nil> (*int32)"},
      {R"({"s":{"a":1}})", "unsupported JSON value ({\"a\":1})"},
      {R"({"i":[1]})", "unsupported JSON value ([1])"},
      {R"({"blob":"aGV!bG8="})", "illegal base64 data at input byte 3"},
      {R"({"blob":"aGVsbG8"})", "illegal base64 data at input byte"},
      {R"({"t":1e300})", "JSON number"},
      {R"({"s":"x"} z)", "[json.exception.parse_error"},
      {R"({"s":)", "[json.exception.parse_error"},
      {R"({"i":1e400})", "[json.exception.out_of_range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Kinds k;
    commons::errors::Error err = UnmarshalJSON(k, c.body);
    ASSERT_TRUE(err);
    // Only prefixes are compared, so the quoted value or parser detail that follows may vary.
    EXPECT_EQ(err.Text().substr(0, std::string(c.prefix).size()), c.prefix) << err.Text();
  }
}

// Wraps inner in levels brackets on each side: Nested(2, "7") is [[7]].
std::string Nested(int levels, std::string_view inner = "") {
  return std::string(static_cast<size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<size_t>(levels), ']');
}

// Nests levels objects, each holding the next under "e", with null innermost: DeepObject(2) is
// {"e":{"e":null}}.
std::string DeepObject(int levels) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"e":)";
  return s + "null" + std::string(static_cast<size_t>(levels), '}');
}

// Only a prefix of a hostile reply may reach an error text, and a reply
// nested far past any record is refused while it is read: printing or
// copying it would recurse once per level.
TEST(UnmarshalJSON, HostileRepliesGiveShortErrors) {
  std::string wide = "[1";
  // This gives an array of 200,001 elements, far beyond any quoting limit.
  for (int i = 0; i < 200000; ++i) wide += ",1";
  wide += "]";
  // One MiB of text.
  const std::string longText(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string body;
    const char* prefix;
  };
  // The depth refusal comes from the reader wherever the deep part sits. The wide and long rows
  // check that the quoted value is cut, and the last two check that parser messages stay short.
  const Case cases[] = {
      {"deeply nested document", Nested(100000), "JSON nested deeper than 256 levels"},
      {"deeply nested member", R"({"doc":{"k":)" + Nested(100000) + "}}",
       "JSON nested deeper than 256 levels"},
      {"deeply nested objects", DeepObject(100000), "JSON nested deeper than 256 levels"},
      {"wide array as the document", wide, "JSON value is not a structure ([1,1,1"},
      {"wide array for a record", R"({"e":)" + wide + "}", "JSON value is not a structure ([1"},
      {"wide array for a map", R"({"m":)" + wide + "}", "JSON value is not a map ([1,1"},
      {"wide array for a text", R"({"s":)" + wide + "}", "unsupported JSON value ([1,1"},
      {"long text for a list", R"({"l":{"k":")" + longText + R"("}})",
       R"(JSON value is not a list ({"k":"xxx)"},
      {"long key for a list", R"({"l":{")" + longText + R"(":1}})",
       R"(JSON value is not a list ({"xx)"},
      {"unterminated long text", R"({"s":")" + longText, "[json.exception.parse_error"},
      {"long text, then junk", R"({"s":"x"} )" + longText, "[json.exception.parse_error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Kinds k;
    commons::errors::Error err = UnmarshalJSON(k, c.body);
    ASSERT_TRUE(err);
    std::string text = err.Text();
    EXPECT_EQ(text.substr(0, std::string(c.prefix).size()), c.prefix) << text.substr(0, 300);
    // The bound covers the whole error text, not just the quoted value.
    EXPECT_LE(text.size(), 512u) << text.substr(0, 300);
  }
}

TEST(UnmarshalJSON, NestingUpToTheLimitIsRead) {
  // The object around "doc" is the first level.
  Kinds k;
  // The outer object, the doc object and kMaxDepth - 2 arrays make exactly kMaxDepth levels, which
  // is 254 arrays when the limit is 256.
  ASSERT_FALSE(UnmarshalJSON(k, R"({"doc":{"k":)" + Nested(kMaxDepth - 2, "7") + "}}"));
  ASSERT_TRUE(k.Doc);
  const nlohmann::json* v = &k.Doc->at("k");
  int levels = 0;
  // Follows first elements down to count the arrays that were kept.
  while (v->is_array()) {
    v = &v->at(0);
    ++levels;
  }
  EXPECT_EQ(levels, kMaxDepth - 2);
  EXPECT_EQ(*v, 7);

  Kinds deeper;
  commons::errors::Error err =
      UnmarshalJSON(deeper, R"({"doc":{"k":)" + Nested(kMaxDepth - 1, "7") + "}}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "JSON nested deeper than 256 levels");
}

TEST(QuoteJSON, ShortValuesWholeLongOnesCut) {
  struct Case {
    nlohmann::json value;
    size_t max;
    std::string want;
  };
  // A short value comes back whole. With max 5 the text keeps its first five bytes and then "...".
  // In the é row max is 4: a quote plus one é is 3 bytes and a second é would reach 5, so the cut
  // falls before that character instead of inside it.
  const Case cases[] = {
      {nlohmann::json::parse(R"({"a":[1,"x\"y",null,true,2.5]})"), 128,
       R"({"a":[1,"x\"y",null,true,2.5]})"},
      {nlohmann::json::parse("[1,2,3,4,5]"), 5, "[1,2,..."},
      {nlohmann::json::parse(R"(["abcdefgh"])"), 5, R"(["abc...)"},
      {nlohmann::json::parse(R"({"abcdefgh":1})"), 5, R"({"abc...)"},
      {nlohmann::json("\u00e9\u00e9\u00e9"), 4, "\"\u00e9..."},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteJSON(c.value, c.max), c.want) << c.value.dump();
}

TEST(UnmarshalJSON, ListFailureKeepsItsLength) {
  Kinds k;
  // The call fails on "x" in the int list "li". "s" is read before "li", so it keeps its value.
  ASSERT_TRUE(UnmarshalJSON(k, R"({"s":"before","li":[1,"x",2],"m":{}})"));
  EXPECT_EQ(k.S, "before");
  ASSERT_TRUE(k.LI.has_value());
  // The list was resized to three before its second element failed.
  ASSERT_EQ(k.LI->size(), 3u);
  EXPECT_EQ((*k.LI)[0], 1);
  EXPECT_FALSE((*k.LI)[1].has_value());
  EXPECT_FALSE((*k.LI)[2].has_value());
  EXPECT_FALSE(k.M.has_value());  // members after the failure stay as they were
}

TEST(UnmarshalJSON, RoundTripThroughTheWriter) {
  Kinds k;
  // Six bytes: a quote, a backslash, a control character and a two-byte UTF-8 character, all of
  // which the writer must escape or pass through.
  k.S = std::string("q\"\\\x01\xc3\xa9", 6);
  k.I = -7;
  k.D = 1e-7;
  k.L = {{testing::MakeEvent("a", 1)}};
  k.M = {{{"b", "2"}}};
  // 0 and 255 cover both ends of the byte range through base64.
  k.Blob = record::Bytes{0, 255, 7};
  auto body = BuildJSON(&k);
  ASSERT_FALSE(body.err);
  Kinds back;
  ASSERT_FALSE(UnmarshalJSON(back, body.value));
  EXPECT_EQ(kvoutil::Prettify(back), kvoutil::Prettify(k));
}

TEST(UnmarshalJSON, PayloadMemberReceivesTheWholeDocument) {
  WithPayload w;
  // The whole document goes to Body. "other" does not reach Other because member-by-member
  // matching is skipped.
  ASSERT_FALSE(UnmarshalJSON(w, R"({"message":"x","other":"o"})"));
  ASSERT_TRUE(w.Body);
  EXPECT_EQ(w.Body->Message, "x");
  EXPECT_FALSE(w.Other.has_value());
}

}  // namespace
}  // namespace kvo::protocol::jsonutil
