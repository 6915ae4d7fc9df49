/*
 * Checks the JSON writer and reader against fixed cases and against the reader library itself. It
 * covers the three string escape modes and shortest positional doubles that read back exactly. It
 * also covers whole documents written in a body form and a quote form, with and without a byte
 * bound, and the compact tree giving the same values, text and errors as the library's own value.
 * The helpers Quoted, Double, Document, Read and Failure turn the out-parameter calls into
 * returned values so the cases can be tables.
 */
#include "commons/text/json.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>

namespace commons::text {
namespace {

// Appends into an empty string, so the result carries the quotation marks that the expected texts
// add back.
std::string Quoted(std::string_view s, JSONEscape escape) {
  std::string out;
  AppendJSONString(out, s, escape);
  return out;
}

TEST(JSONStringTest, EachModeOverTheAwkwardInputs) {
  // U+FFFD in UTF-8, as kReplaceInvalid writes it raw where kHTMLSafe writes the six-byte escape.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string bytes, html, replaced;  // without the quotation marks
  };
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)", R"(a\"b\\c)", R"(a\"b\\c)"},
      {"controls", std::string("\b\f\n\r\t\x01\x1f", 7), R"(\b\f\n\r\t\u0001\u001f)",
       R"(\u0008\u000c\n\r\t\u0001\u001f)", R"(\b\f\n\r\t\u0001\u001f)"},
      {"nul", std::string("\0", 1), R"(\u0000)", R"(\u0000)", R"(\u0000)"},
      {"delete and slash", "\x7f/", "\x7f/", "\x7f/", "\x7f/"},
      {"markup", "<a&b>", "<a&b>", R"(\u003ca\u0026b\u003e)", "<a&b>"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\xE2\x80\xA8\xE2\x80\xA9",
       R"(\u2028\u2029)", "\xE2\x80\xA8\xE2\x80\xA9"},
      {"non-ASCII", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray byte", "x\xffy", "x\xffy", R"(x\ufffdy)", "x" + r + "y"},
      {"sequence broken off",
       "\xE2\x82"
       "A",
       "\xE2\x82"
       "A",
       R"(\ufffd\ufffdA)", r + "A"},
      {"sequence cut at the end", "\xF0\x9F\x98", "\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)", r},
      {"surrogate", "\xED\xA0\x80", "\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)", r + r + r},
      {"overlong", "\xC0\xAF", "\xC0\xAF", R"(\ufffd\ufffd)", r + r},
      {"empty", "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.in, JSONEscape::kBytes), "\"" + c.bytes + "\"");
    EXPECT_EQ(Quoted(c.in, JSONEscape::kHTMLSafe), "\"" + c.html + "\"");
    EXPECT_EQ(Quoted(c.in, JSONEscape::kReplaceInvalid), "\"" + c.replaced + "\"");
  }
}

// Quotes of received values kept the JSON reader's own replacement of
// invalid UTF-8: one U+FFFD per broken sequence, whatever the bytes.
TEST(JSONStringTest, ReplacementMatchesTheReaderLibrary) {
  std::mt19937_64 rng(11);
  // A small pool, so that short random strings often form broken, cut or complete multi-byte
  // sequences next to bytes that every mode escapes.
  const char pool[] = {'\x80', '\xBF', '\xC2', '\xC3', '\xDF', '\xE0', '\xED', '\xEF',
                       '\xF0', '\xF4', '\xF5', '\xFF', '\xA0', '\x9F', '\x8F', '\x90',
                       'a',    '"',    '\\',   '\n',   '\x01', '<'};
  for (int i = 0; i < 20000; ++i) {
    std::string s(rng() % 12, ' ');
    for (char& c : s) c = pool[rng() % sizeof pool];
    // The library's dump with the replace handler and no ASCII escaping is the reference; both
    // texts include the quotation marks.
    const std::string want =
        nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    ASSERT_EQ(Quoted(s, JSONEscape::kReplaceInvalid), want) << testing::PrintToString(s);
  }
}

// The error is dropped: for NaN or an infinity the result is empty.
std::string Double(double d) {
  std::string out;
  AppendJSONDouble(out, d);
  return out;
}

TEST(AppendJSONDouble, ShortestPositional) {
  struct Case {
    double v;
    std::string want;
  };
  // 9007199254740993 cannot be held by a double and the literal becomes 2^53, so 9007199254740992
  // is written. The extremes show that no exponent is ever used, DBL_MAX taking 292 trailing
  // zeros.
  const Case cases[] = {
      {1.5, "1.5"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456.789, "123456.789"},
      {-2.5e-3, "-0.0025"},
      {9007199254740993.0, "9007199254740992"},
      {DBL_MAX, "17976931348623157" + std::string(292, '0')},
      {-DBL_MAX, "-17976931348623157" + std::string(292, '0')},
      {DBL_MIN, "0." + std::string(307, '0') + "22250738585072014"},
      {-DBL_MIN, "-0." + std::string(307, '0') + "22250738585072014"},
      {std::numeric_limits<double>::denorm_min(), "0." + std::string(323, '0') + "5"},
      {-std::numeric_limits<double>::denorm_min(), "-0." + std::string(323, '0') + "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Double(c.v), c.want);
  }
}

TEST(AppendJSONDouble, EveryFiniteDoubleReadsBack) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    // The mask keeps the sign and mantissa and clears the exponent, giving subnormals and zeros.
    if (i % 4 == 0) bits &= 0x800FFFFFFFFFFFFFull;  // subnormals, both signs
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s = Double(v);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    double back = std::strtod(s.c_str(), nullptr);
    // memcmp rather than == so that -0 must come back as -0, not 0.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
  }
}

struct Written {
  std::string text;
  errors::Error err;
};

// Keeps the partial text together with the error, since a failed walk leaves written bytes in out.
Written Document(const nlohmann::json& v, const JSONDocumentForm& form) {
  Written w;
  w.err = AppendJSONDocument(w.text, v, form);
  return w;
}

TEST(AppendJSONDocument, BodyAndQuoteForms) {
  // body is the default form (kBytes, positional doubles); quote replaces invalid UTF-8 and writes
  // doubles in the library's own form. So the two expected columns differ only on doubles and
  // invalid bytes.
  const JSONDocumentForm body{};
  const JSONDocumentForm quote{.escape = JSONEscape::kReplaceInvalid, .positionalDoubles = false};
  struct Case {
    const char* name;
    nlohmann::json doc;
    std::string body, quote;
  };
  // Keys sort by bytes: B (0x42) before a, and the two-byte é after every ASCII key.
  const Case cases[] = {
      {"keys in byte order",
       nlohmann::json::parse(R"({"b":[1,2.5,"x"],"a":null,"B":true,"\u00e9":1})"),
       "{\"B\":true,\"a\":null,\"b\":[1,2.5,\"x\"],\"\xC3\xA9\":1}",
       "{\"B\":true,\"a\":null,\"b\":[1,2.5,\"x\"],\"\xC3\xA9\":1}"},
      {"whole double", 3.0, "3", "3.0"},
      {"large double", 1e21, "1000000000000000000000", "1e+21"},
      {"small double", 1e-7, "0.0000001", "1e-07"},
      {"integers", nlohmann::json::parse("[-9223372036854775808,18446744073709551615,0]"),
       "[-9223372036854775808,18446744073709551615,0]",
       "[-9223372036854775808,18446744073709551615,0]"},
      {"empty containers", nlohmann::json::parse(R"({"a":[],"o":{}})"), R"({"a":[],"o":{}})",
       R"({"a":[],"o":{}})"},
      {"texts", nlohmann::json{{"k\n", "\xff<"}}, "{\"k\\n\":\"\xff<\"}",
       "{\"k\\n\":\"\xEF\xBF\xBD<\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Written b = Document(c.doc, body);
    EXPECT_FALSE(b.err) << b.err.Text();
    EXPECT_EQ(b.text, c.body);
    Written q = Document(c.doc, quote);
    EXPECT_FALSE(q.err) << q.err.Text();
    EXPECT_EQ(q.text, c.quote);
  }
}

// A quote keeps the reader library's own text of every double.
TEST(AppendJSONDocument, QuotedDoublesAsTheReaderLibraryWritesThem) {
  const JSONDocumentForm quote{.escape = JSONEscape::kReplaceInvalid, .positionalDoubles = false};
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    // Odd rounds use short ratios; even rounds use any bit pattern, NaN and infinity included,
    // which both writers write as null.
    if (i % 2) v = static_cast<double>(rng() % 1000000) / static_cast<double>(1 + rng() % 1000);
    const nlohmann::json doc = v;
    ASSERT_EQ(Document(doc, quote).text, doc.dump()) << v;
  }
}

TEST(AppendJSONDocument, NonFiniteDoubles) {
  const JSONDocumentForm quote{.escape = JSONEscape::kReplaceInvalid, .positionalDoubles = false};
  struct Case {
    double v;
    const char* error;
  };
  const Case cases[] = {{std::nan(""), "json: unsupported value: NaN"},
                        {HUGE_VAL, "json: unsupported value: +Inf"},
                        {-HUGE_VAL, "json: unsupported value: -Inf"}};
  for (const Case& c : cases) {
    const nlohmann::json doc = nlohmann::json::array({1, c.v, 2});
    Written b = Document(doc, {});
    ASSERT_TRUE(b.err);
    EXPECT_EQ(b.err.Text(), c.error);
    // The body form fails at the NaN or infinity and leaves the array open after 1 and the comma;
    // the caller drops that text.
    EXPECT_EQ(b.text, "[1,") << "the walk ends at the failure";
    Written q = Document(doc, quote);
    EXPECT_FALSE(q.err);
    EXPECT_EQ(q.text, "[1,null,2]");
  }
}

// However large the document, a bounded quote writes little past its bound:
// texts are cut before they are escaped, and no container goes on after it.
TEST(AppendJSONDocument, BoundedWritingStopsPastTheBound) {
  nlohmann::json wide = nlohmann::json::array();
  for (int i = 0; i < 20000; ++i) wide.push_back(i);
  const std::string big(1 << 16, '\x01');  // six bytes each when escaped
  const nlohmann::json docs[] = {
      wide,
      nlohmann::json{{"k", big}},
      nlohmann::json{{big, 1}},
      nlohmann::json::array({wide, wide, nlohmann::json{{"a", wide}}}),
  };
  for (const auto& doc : docs) {
    const std::string whole =
        Document(doc, {.escape = JSONEscape::kReplaceInvalid, .positionalDoubles = false}).text;
    for (size_t max : {0u, 5u, 128u}) {
      const JSONDocumentForm form{
          .escape = JSONEscape::kReplaceInvalid, .positionalDoubles = false, .maxBytes = max};
      Written w = Document(doc, form);
      EXPECT_FALSE(w.err);
      EXPECT_LE(w.text.size(), 6 * (max + 2) + 16) << max;
      // What was written starts the whole text.
      const size_t shared = std::min(w.text.size(), max);
      EXPECT_EQ(w.text.substr(0, shared), whole.substr(0, shared));
    }
  }
}

// Records a failed read as a test failure but still returns the value, so callers assert it is set
// before use.
std::unique_ptr<const JSONTree> Read(std::string_view text, const JSONReadOptions& options = {}) {
  auto got = ReadJSON(text, options);
  EXPECT_FALSE(got.err) << text.substr(0, 80) << ": " << got.err.Text();
  return std::move(got.value);
}

// The tree holds what the reader library's own value of the same text holds:
// written back in every form and bound, and copied into the library's value,
// both give the same; read straight into the library's value, the text gives
// that value.
TEST(ReadJSON, TreeHoldsWhatTheLibraryValueHolds) {
  // Two thousand objects whose keys k0 to k6 and a come out of order and must be sorted per
  // object, each holding a float, so the bounds cut into a large document.
  std::string wide = "[";
  for (int i = 0; i < 2000; ++i) {
    wide += (i ? ",{\"k" : "{\"k") + std::to_string(i % 7) + "\":" + std::to_string(i) +
            ",\"a\":[" + std::to_string(i) + ".5]}";
  }
  wide += "]";
  // Covers repeated keys at several depths and the integer limits (9223372036854775808 only fits
  // unsigned). Also -0 as an integer against -0.0 as a float, escaped surrogate pairs and NUL,
  // empty keys and containers, bare scalars at the root, and white space around the value.
  const std::string texts[] = {
      R"({"b":[1,2.5,"x"],"a":null,"B":true,"\u00e9":1})",
      R"({"k":1,"k":2,"a":{"k":[3],"k":{"z":4,"y":5}},"k":{"last":true}})",
      "[-9223372036854775808,18446744073709551615,9223372036854775808,0,-0,-0.0,1e21,1e-7,3.0]",
      R"(["\ud83d\ude00 \u0000 \"q\" \\ \/",""])",
      R"([[],{},[[{}]],{"":{"":[]}}])",
      "3.0",
      "-12",
      "true",
      "null",
      R"("x")",
      " \n{ \"spaced\" : [ 1 , 2 ] } \t",
      wide,
  };
  const JSONDocumentForm body{};
  const JSONDocumentForm quote{.escape = JSONEscape::kReplaceInvalid, .positionalDoubles = false};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const auto tree = Read(text);
    ASSERT_TRUE(tree);
    const nlohmann::json lib = nlohmann::json::parse(text);
    EXPECT_EQ(tree->Root().ToLibraryValue(), lib);
    const auto value = ReadJSONValue(text);
    EXPECT_FALSE(value.err) << value.err.Text();
    EXPECT_EQ(value.value, lib);
    // For both forms and each bound, including none, the tree's writer must match the library
    // writer byte for byte and in its error.
    for (JSONDocumentForm form : {body, quote}) {
      for (size_t max : {std::numeric_limits<size_t>::max(), size_t{0}, size_t{5}, size_t{128}}) {
        form.maxBytes = max;
        std::string fromTree;
        const errors::Error err = AppendJSONDocument(fromTree, tree->Root(), form);
        const Written fromLib = Document(lib, form);
        EXPECT_EQ(err.Text(), fromLib.err.Text()) << max;
        EXPECT_EQ(fromTree, fromLib.text) << max;
      }
    }
  }
}

TEST(ReadJSON, Values) {
  const auto tree =
      Read(R"({"n":null,"t":true,"f":false,"i":-7,"u":18446744073709551615,)"
           R"("d":2.5,"s":"a\"b","l":[1,"x",{}],"o":{"k":1,"k":2},"dup":1,"dup":[]})");
  const JSONNode root = tree->Root();
  ASSERT_TRUE(root.is_object());
  // Eleven counts dup twice; children() keeps both in document order, where find returns the last.
  EXPECT_EQ(root.size(), 11u);  // every member given, the repeated ones too
  std::string keys;
  for (auto it = root.children().begin(); !(it == root.children().end()); ++it) {
    keys += std::string(it.key()) + ":" + (*it).type_name() + " ";
  }
  EXPECT_EQ(keys,
            "n:null t:boolean f:boolean i:number u:number d:number s:string l:array o:object "
            "dup:number dup:array ");
  EXPECT_TRUE(root.find("t")->boolean());
  EXPECT_FALSE(root.find("f")->boolean());
  EXPECT_EQ(root.find("i")->int64(), -7);
  EXPECT_EQ(root.find("i")->number(), -7.0);
  EXPECT_EQ(root.find("u")->uint64(), UINT64_MAX);
  EXPECT_EQ(root.find("d")->number(), 2.5);
  EXPECT_EQ(root.find("s")->string(), "a\"b");
  EXPECT_EQ(root.find("o")->find("k")->int64(), 2);  // a key given twice: the last
  EXPECT_TRUE(root.find("dup")->is_array());
  EXPECT_FALSE(root.find("missing"));
  EXPECT_FALSE(root.find("l")->find("k"));  // not an object
  const JSONNode list = *root.find("l");
  std::string elements;
  for (JSONNode e : list.children()) elements += e.type_name() + std::string(" ");
  EXPECT_EQ(elements, "number string object ");
  EXPECT_EQ(list.children().begin().key(), "");
  // o's last k is the number 2, which has no children, so begin equals end.
  EXPECT_EQ(root.find("o")->find("k")->children().begin(),
            root.find("o")->find("k")->children().end());
}

// The failure of both readers, which must agree: empty when both read the
// text.
std::string Failure(std::string_view text, const JSONReadOptions& options = {}) {
  // Both readers must report the same text, so a caller sees one error whichever reader it uses.
  const errors::Error tree = ReadJSON(text, options).err;
  const errors::Error value = ReadJSONValue(text, options).err;
  EXPECT_EQ(tree.Text(), value.Text()) << text.substr(0, 80);
  return tree ? tree.Text() : "";
}

TEST(ReadJSON, FirstValueDepthAndErrorTexts) {
  // Only the first value, or exactly one.
  const auto first = Read(R"({"a":1} {"a":2} junk)", {.firstValueOnly = true});
  EXPECT_EQ(first->Root().find("a")->int64(), 1);
  EXPECT_EQ(ReadJSONValue(R"({"a":1} {"a":2} junk)", {.firstValueOnly = true}).value,
            nlohmann::json({{"a", 1}}));
  const std::string whole = Failure(R"({"a":1} junk)");
  // Trailing junk without firstValueOnly fails, and with quoteInput on by default the library's
  // own message comes through.
  EXPECT_EQ(whole.rfind("[json.exception.parse_error", 0), 0u) << whole;

  // Nesting up to the limit is read; one level more is refused.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(Failure(nested(kMaxJSONDepth)), "");
  // A megabyte of [ is refused for depth rather than for its missing end, so the limit acts while
  // the text is read; an object at level 257 counts as well.
  for (const std::string& text :
       {nested(kMaxJSONDepth + 1), std::string(1 << 20, '['),
        std::string(kMaxJSONDepth, '[') + "{\"k\":1}" + std::string(kMaxJSONDepth, ']')}) {
    EXPECT_EQ(Failure(text), "JSON nested deeper than 256 levels");
  }
  EXPECT_EQ(Failure(nested(3), {.maxDepth = 2}), "JSON nested deeper than 2 levels");
  EXPECT_EQ(Failure(R"([[1],{"a":[2]},[[3]]])", {.maxDepth = 3}), "");

  // Without quoting, an error tells where, never what: a document of
  // secrets cut short or spoilt.
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"Token":"s3cr3t)", "unexpected end of JSON input"},
      {R"({"Token":"s3cr3t"x})", "invalid JSON at byte 18"},
      {R"({"Token":s3cr3t})", "invalid JSON at byte 10"},
  };
  for (const Case& c : cases) {
    // The byte number is the one-based place of the first wrong byte: in the third text x is the
    // eighteenth byte, in the fourth s the tenth.
    EXPECT_EQ(Failure(c.text, {.firstValueOnly = true, .quoteInput = false}), c.error) << c.text;
  }
}

}  // namespace
}  // namespace commons::text
