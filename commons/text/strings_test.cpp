/*
 * Table-driven tests fix the exact text that each commons::text helper produces, since that text
 * is part of messages and wire formats. Each TEST builds an array of input and expected pairs,
 * loops over it, and streams the input into the failure message so that a mismatch names its case.
 * Round-trip tests check that the readers accept what the writers produce: Unquote after Quote,
 * and Base64 decode after encode in both line-break modes. The tests share no state, and each
 * helper is called directly without any setup.
 */
#include "commons/text/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace commons::text {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, FormatTable) {
  struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {1500000, "1.5ms"},
      {250000000, "250ms"},
      {1234000000, "1.234s"},
      {120000000000, "2m0s"},
      {3605000000000, "1h0m5s"},
      {-1500000, "-1.5ms"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  // The last case is the most negative int64_t count, which has no positive counterpart, and this
  // row checks that it is still formatted in full. Its 9223372036854775808 ns are 9223369200 s
  // (2562047h) plus 2836.854775808 s, which is 47m16.854775808s.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(nanoseconds(c.ns)), c.want) << c.ns;
}

// The accepted syntax includes a leading sign, a bare fraction (".5s" is 500000000 ns) and chained
// units ("2h45m" is 2*3600e9 + 45*60e9 = 9900000000000 ns). A count too large for int64_t
// nanoseconds, such as 9999999999999999999h, is reported as an invalid duration.
TEST(DurationTest, ParseTable) {
  struct {
    const char* text;
    int64_t ns;
    const char* error;
  } cases[] = {
      {"90s", 90000000000, ""},
      {"1.5h", 5400000000000, ""},
      {"2h45m", 9900000000000, ""},
      {"720h", 2592000000000000, ""},
      {"-1s", -1000000000, ""},
      {"0", 0, ""},
      {"+5ms", 5000000, ""},
      {".5s", 500000000, ""},
      {"1\xC2\xB5s", 1000, ""},
      {"5d", 0, "time: unknown unit \"d\" in duration \"5d\""},
      {"5", 0, "time: missing unit in duration \"5\""},
      {"", 0, "time: invalid duration \"\""},
      {"abc", 0, "time: invalid duration \"abc\""},
      {".s", 0, "time: invalid duration \".s\""},
      {"9999999999999999999h", 0, "time: invalid duration \"9999999999999999999h\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    EXPECT_EQ(r.error, c.error) << c.text;
    // The value is compared only on success, so the 0 listed for failing cases is never asserted.
    if (r.error.empty()) {
      EXPECT_EQ(r.value.count(), c.ns) << c.text;
    }
  }
}

// The default form switches to exponents only from 1e21, so 1e20 is spelled out in 21 digits.
// Below 1e-4 it switches as well: 0.0001 stays positional while 0.00001 becomes "1e-05", with the
// exponent padded to two digits.
TEST(FloatTest, ShortestForm) {
  struct {
    double v;
    const char* want;
  } cases[] = {{50, "50"}, {2, "2"}, {0.5, "0.5"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-3.25, "-3.25"}, {0, "0"}};
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want);
}

// The same shortest digits in each layout: exponent form from 1e21, from
// 1e6, or never; a float's own shortest digits, not its double's.
TEST(FloatTest, Forms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct {
    double v;
    const char* from21;
    const char* from6;
    const char* positional;
  } cases[] = {
      {100, "100", "100", "100"},
      {1.5, "1.5", "1.5", "1.5"},
      {0.1, "0.1", "0.1", "0.1"},
      {-2.25, "-2.25", "-2.25", "-2.25"},
      {-0.0, "-0", "-0", "-0"},
      {0, "0", "0", "0"},
      {999999, "999999", "999999", "999999"},
      {1e6, "1000000", "1e+06", "1000000"},
      {1234567.5, "1234567.5", "1.2345675e+06", "1234567.5"},
      {1e21, "1e+21", "1e+21", "1000000000000000000000"},
      {1e-7, "1e-07", "1e-07", "0.0000001"},
      {0.00012, "0.00012", "0.00012", "0.00012"},
      {-1.5e-300, "-1.5e-300", "-1.5e-300", nullptr},
      {1e100, "1e+100", "1e+100", nullptr},
      // Beyond 2^53 the digits past the shortest ones are zeros.
      {26638838891484088.0, "26638838891484090", "2.663883889148409e+16", "26638838891484090"},
      {std::nan(""), "NaN", "NaN", "NaN"},
      {kInf, "+Inf", "+Inf", "+Inf"},
      {-kInf, "-Inf", "-Inf", "-Inf"},
  };
  // Every row is checked in the first two layouts, but the positional layout only where the row
  // gives a text, since -1.5e-300 and 1e100 would be spelled out in hundreds of digits. For those
  // rows AppendFloat is also checked to add after the existing "x" rather than replace it.
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v), c.from21) << c.from21;
    EXPECT_EQ(FormatFloat(c.v, FloatForm::kExponentFrom6), c.from6) << c.from21;
    if (c.positional) {
      EXPECT_EQ(FormatFloat(c.v, FloatForm::kPositional), c.positional) << c.from21;
      std::string appended = "x";
      AppendFloat(appended, c.v, FloatForm::kPositional);
      EXPECT_EQ(appended, std::string("x") + c.positional);
    }
  }
  // The float overload uses the float's own shortest digits. 0.1f widened to double would print as
  // 0.10000000149011612, so "0.1" shows the float overload was chosen.
  EXPECT_EQ(FormatFloat(0.1f, FloatForm::kPositional), "0.1");
  EXPECT_EQ(FormatFloat(16777216.0f), "16777216");
  EXPECT_EQ(FormatFloat(1e-5f, FloatForm::kExponentFrom6), "1e-05");
  // The largest finite float, written positionally: its shortest digits 34028235 followed by
  // zeros, 39 digits in all.
  EXPECT_EQ(FormatFloat(3.4028235e38f, FloatForm::kPositional),
            "340282350000000000000000000000000000000");
}

TEST(QuoteTest, Table) {
  struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Every text comes back from its quoted form, invalid bytes included.
TEST(QuoteTest, UnquoteReadsWhatQuoteWrites) {
  const std::string texts[] = {
      "",
      "plain",
      "tab\there\nand \"quotes\" \\ back",
      std::string("\x00\x01\x07\x08\x0b\x0c\x7f", 7),
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
      "bad\xff\xfe",
      "\xE2\x80\xA8\xC2\x85\xEF\xBB\xBF\xF3\xA0\x80\x81",
  };
  // Unquote(Quote(t)) must give t back exactly. The texts cover control bytes, characters of two
  // to four bytes, and bytes that are not valid UTF-8, which go out as \x escapes and come back as
  // the raw bytes.
  for (const auto& t : texts) EXPECT_EQ(Unquote(Quote(t)), std::optional<std::string>(t)) << t;
}

TEST(QuoteTest, UnquoteTable) {
  struct {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {R"("\101\x42\u0043\U00000044")", "ABCD"},
      {R"("\u00e9")", "\xC3\xA9"},
      {R"("\xe9")", "\xE9"},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"(plain)", std::nullopt},
      {R"(")", std::nullopt},
      {R"("a"b")", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {R"("\")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\x4")", std::nullopt},
      {R"("\400")", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {R"("\U00110000")", std::nullopt},
      {R"("\xg0")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Unquote(c.in), c.want) << c.in;
}

// ".." right after the root is dropped ("/../a" gives "/a"), but it is kept when a relative path
// has nothing before it ("../../a"). An empty result becomes ".", as for both "" and "a/..", and
// "/" alone keeps its slash.
TEST(CleanPathTest, Table) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/group/group.json", "/group/group.json"}, {"/group//group.json", "/group/group.json"},
      {"/group/./group.json", "/group/group.json"}, {"group/../x", "x"},
      {"/../a", "/a"},  {"../../a", "../../a"}, {"a/b/", "a/b"}, {"", "."}, {"/", "/"},
      {"/DuskwillowSystem/a/./b//c", "/DuskwillowSystem/a/b/c"}, {"a/..", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(HexTest, TwoDigitsPerByteInEitherCase) {
  EXPECT_EQ(HexEncode(""), "");
  // 0x7f and 0x80 sit on either side of the signed char boundary, so this row checks that bytes
  // from 0x80 on come out as their unsigned value ("80", "ab", "ff").
  EXPECT_EQ(HexEncode(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  EXPECT_EQ(HexEncode(std::string("\x0a\xbc\xff", 3), HexCase::kUpper), "0ABCFF");
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (const auto& [letters, digits] : {std::pair{HexCase::kLower, "0123456789abcdef"},
                                        std::pair{HexCase::kUpper, "0123456789ABCDEF"}}) {
    // Over all 256 byte values the output has exactly two digits per byte (512 in all), and each
    // pair parses back to its byte. The find_first_not_of check shows that no digit of the other
    // letter case appears.
    const std::string hex = HexEncode(all, letters);
    ASSERT_EQ(hex.size(), 512u);
    for (int b = 0; b < 256; ++b) EXPECT_EQ(std::stoi(hex.substr(2 * b, 2), nullptr, 16), b);
    EXPECT_EQ(hex.find_first_not_of(digits), std::string::npos);
  }
}

TEST(HexTest, AppendsTheLowDigitsMostSignificantFirst) {
  // Only the lowest `digits` digits are kept: 0x1234abcd with 4 gives "abcd", a 64-bit value with
  // 16 gives all its digits, and 0 digits appends nothing. The leading "x" shows that the digits
  // are appended.
  std::string out = "x";
  AppendHex(out, 0x1234abcd, 4);
  AppendHex(out, 0xfedcba9876543210, 16, HexCase::kUpper);
  AppendHex(out, 0xff, 0);
  EXPECT_EQ(out, "xabcdFEDCBA9876543210");
}

TEST(HexTest, DigitValuesOfEitherCaseAndNothingElse) {
  const std::string_view lower = "0123456789abcdef", upper = "0123456789ABCDEF";
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    // The expected value is the byte's index in either alphabet. min works because npos is the
    // largest size_t, so a byte found in neither alphabet keeps npos and expects -1.
    const size_t at = std::min(lower.find(ch), upper.find(ch));
    EXPECT_EQ(HexDigitValue(ch), at == std::string_view::npos ? -1 : static_cast<int>(at)) << c;
  }
}

TEST(Base64Test, RoundTripsAndRefusesMalformedText) {
  struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xff\xfe", "//4="}};
  // One input byte encodes to two characters plus "==", and two bytes to three characters plus
  // "=". Each encoded text must decode identically whether line breaks are skipped or refused.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(std::string_view(c.plain)), c.encoded);
    for (auto breaks : {Base64LineBreaks::kSkip, Base64LineBreaks::kRefuse}) {
      auto got = Base64Decode(c.encoded, breaks);
      EXPECT_FALSE(got.err) << c.encoded;
      EXPECT_EQ(got.value, c.plain);
    }
  }
  // This wrapped text decodes only because kSkip is the default mode.
  auto wrapped = Base64Decode("Zm9v\r\nYg==\n");
  EXPECT_FALSE(wrapped.err);
  EXPECT_EQ(wrapped.value, "foob");
  // The refused texts are a foreign byte, a group cut short, a single "=" after two characters,
  // padding after one character, data after a padded group, and "=" inside a group.
  for (const char* bad : {"!!", "Zm9", "Zg=", "Z===", "Zg==Zg==", "Zm=v"}) {
    EXPECT_TRUE(Base64Decode(bad).err) << bad;
  }
}

// The error names the first byte that makes the text invalid, counted in
// the text as given (line breaks included).
TEST(Base64Test, ErrorNamesTheFirstBadByte) {
  struct {
    const char* text;
    Base64LineBreaks breaks;
    const char* error;
  } cases[] = {
      {"!!", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 0"},
      {"Zm9v!", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 4"},
      {"Zm9", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 3"},
      {"Zg=", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 3"},
      {"Z===", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 1"},
      {"Zm=v", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 4"},
      {"Zm9v\nYg==", Base64LineBreaks::kRefuse, "illegal base64 data at input byte 4"},
      {"Zm9v\nY!==", Base64LineBreaks::kSkip, "illegal base64 data at input byte 6"},
      {"Zg=\n=x", Base64LineBreaks::kSkip, "illegal base64 data at input byte 5"},
  };
  // Offsets count the text as given, line breaks included. In "Zm9v\nY!==" under kSkip the "!" is
  // byte 6, and in "Zg=\n=x" the "x" after the completed padding is byte 5. Under kRefuse the
  // newline in "Zm9v\nYg==" is itself the bad byte 4. A text that stops short ("Zm9", "Zg=") is
  // reported at its length, 3.
  for (const auto& c : cases) {
    auto got = Base64Decode(c.text, c.breaks);
    ASSERT_TRUE(got.err) << c.text;
    EXPECT_EQ(got.err.Text(), c.error) << c.text;
  }
}

// Each byte that starts no well-formed sequence is replaced on its own, never merged with its
// neighbours: a cut three-byte sequence gives two replacements, the overlong pair two, and the
// surrogate three. Both ToValidUTF8 overloads must agree, and ValidUTF8 is true exactly for the
// inputs left unchanged.
TEST(UTF8Test, EveryByteThatStartsNoSequenceIsReplaced) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain ascii line", "plain ascii line"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\xff\xfe" "b", "a" + r + r + "b"},
      {"cut \xe2\x82", "cut " + r + r},
      {"overlong \xc0\xaf", "overlong " + r + r},
      {"surrogate \xed\xa0\x80", "surrogate " + r + r + r},
      {"\x80tail", r + "tail"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToValidUTF8(std::string_view(c.in)), c.want) << c.in;
    EXPECT_EQ(ToValidUTF8(std::string(c.in)), c.want) << c.in;
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.want) << c.in;
  }
}

// Only cutset bytes are removed, and only at the two ends, so inner spaces stay. kBlanks leaves CR
// and LF in place, and an input made only of cutset bytes trims to empty.
TEST(TrimTest, CutsOnlyTheGivenBytesAtEitherEnd) {
  struct {
    std::string_view in;
    std::string_view cutset;
    std::string_view want;
  } cases[] = {
      {"", kBlanks, ""},
      {" \t ", kBlanks, ""},
      {" \ta b\t ", kBlanks, "a b"},
      {"\r\na b\r\n", kBlanks, "\r\na b\r\n"},
      {"\r\n\v\fa b \t", kASCIISpace, "a b"},
      {"\xC2\xA0" "a", kASCIISpace, "\xC2\xA0" "a"},  // bytes, not characters
      {"\fkey\v", " \t\f\v", "key"},
      {"xxaxx", "x", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.cutset), c.want) << Quote(c.in);
}

TEST(BoolTest, StandardTextsOnly) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    EXPECT_EQ(ParseBool(t), std::optional<bool>(true)) << t;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(ParseBool(f), std::optional<bool>(false)) << f;
  }
  // Everything else is refused: the empty text, other words, mixed case beyond the listed
  // spellings, surrounding spaces, and other numbers, even "00" and "+1".
  for (std::string_view x : {"", "yes", "tRUE", "TRue", " true", "true ", "2", "00", "+1"}) {
    EXPECT_EQ(ParseBool(x), std::nullopt) << x;
  }
}

TEST(CaseTest, ASCIILettersOnly) {
  // '@', '[', '`' and '{' lie just outside the two letter ranges and stay as they are, as do the
  // bytes of multi-byte characters.
  EXPECT_EQ(ToLowerASCII("Content-Type: ABC xyz 09@[`{"), "content-type: abc xyz 09@[`{");
  EXPECT_EQ(ToLowerASCII("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");
  EXPECT_TRUE(EqualFoldASCII("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualFoldASCII("Content-Length", "Content-Length "));
  EXPECT_FALSE(EqualFoldASCII("@", "`"));  // one apart as "A" and "a" are, but no letters
  // These two-byte sequences differ in their second byte by exactly the ASCII case offset 0x20,
  // yet they are not folded, because only ASCII letters fold.
  EXPECT_FALSE(EqualFoldASCII("\xC3\x89", "\xC3\xA9"));
}

TEST(JoinListTest, Brackets) {
  std::vector<std::string> v = {"DWC_MQTT_SERVER_CRT", "DWC_MQTT_SERVER_KEY", "ROUTER_FUNCTION_KRN"};
  EXPECT_EQ(JoinList(v), "[DWC_MQTT_SERVER_CRT DWC_MQTT_SERVER_KEY ROUTER_FUNCTION_KRN]");
  // An empty list still gets its brackets.
  EXPECT_EQ(JoinList({}), "[]");
}

// max counts the bytes kept from s, not the "..." marker, so a cut result can reach max+3 bytes (1
// MiB of 'x' at 100 gives 103). A character that would not fit whole is dropped entirely, so a
// three-byte character at max 2 leaves only "...". A text that fits gets no marker, which is why
// "" at 0 stays empty.
TEST(ShortenTest, CutsOnACharacterBoundary) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"", 0, ""},
      {"a", 0, "..."},
      {"a\xC3\xA9", 2, "a..."},                 // e-acute would lose its second byte
      {"a\xC3\xA9", 3, "a\xC3\xA9"},            // fits whole
      {"\xE2\x82\xACx", 3, "\xE2\x82\xAC..."},  // the euro sign kept whole
      {"\xE2\x82\xACx", 2, "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Shorten(c.in, c.max), c.want) << c.in << " " << c.max;
  EXPECT_EQ(Shorten(std::string(1 << 20, 'x'), 100).size(), 103u);
}

// The cut is made before escaping. With max 4, "abc\x01def" keeps "abc\x01", that last byte grows
// into the four-byte escape \x01, and then "..." is added.
TEST(ExcerptTest, CutThenEscapedWithoutQuotes) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"!!", 10, "!!"},
      {"line\nbreak\r\x1b[2J", 100, "line\\nbreak\\r\\x1b[2J"},
      {"\xff\xfe ok \xC2\x85", 100, "\\xff\\xfe ok \\u0085"},  // invalid UTF-8, C1 control
      {"q\"b\\", 100, "q\\\"b\\\\"},
      {"abc\x01" "def", 4, "abc\\x01..."},
  };
  for (const auto& c : cases) EXPECT_EQ(Excerpt(c.in, c.max), c.want) << c.in << " " << c.max;
  // Every kept byte may take four bytes escaped: the bound holds all the same.
  EXPECT_LE(Excerpt(std::string(1 << 20, '\x01'), 1024).size(), 4 * 1024 + 3);
}

}  // namespace
}  // namespace commons::text
