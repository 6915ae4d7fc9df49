#include "commons/http/escape.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace commons::http {
namespace {

constexpr PathEscaping kURL = PathEscaping::kURL;
constexpr PathEscaping kSlash = PathEscaping::kUnreservedAndSlash;
constexpr PathEscaping kBare = PathEscaping::kUnreserved;

TEST(EscapePath, Table) {
  struct Case {
    std::string_view in;
    PathEscaping mode;
    std::string_view want;
  };
  const Case cases[] = {
      {"", kURL, ""},
      {"", kBare, ""},
      {"a b/c~", kSlash, "a%20b/c~"},
      {"a b/c~", kBare, "a%20b%2Fc~"},
      {"a b/c~", kURL, "a%20b/c~"},
      // An escape already in the path is escaped again.
      {"/a%20b", kSlash, "/a%2520b"},
      {"%41", kURL, "%2541"},
      // Byte by byte: each byte of a multi-byte character.
      {"\xc3\xa9", kSlash, "%C3%A9"},
      {"\xc3\xa9", kURL, "%C3%A9"},
      {"AZaz09-._~", kBare, "AZaz09-._~"},
      {"/:@$&+,;=", kURL, "/:@$&+,;="},
      {"/:@$&+,;=", kSlash, "/%3A%40%24%26%2B%2C%3B%3D"},
      {"!*'()?#[]", kURL, "%21%2A%27%28%29%3F%23%5B%5D"},
      {std::string_view("\x00\x7f\xff", 3), kSlash, "%00%7F%FF"},
      {"/2016-11-01/skylantern/logs/", kURL, "/2016-11-01/skylantern/logs/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapePath(c.in, c.mode), c.want) << c.in << " mode " << static_cast<int>(c.mode);
  }
}

// Every byte value, alone, in each mode: exactly the listed bytes stay,
// every other byte is written %XX with upper-case digits.
TEST(EscapePath, EveryByte) {
  const std::string unreserved =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
  struct Mode {
    PathEscaping mode;
    std::string kept;
  };
  const Mode modes[] = {
      {kURL, unreserved + "/:@$&+,;="},
      {kSlash, unreserved + "/"},
      {kBare, unreserved},
  };
  for (const Mode& m : modes) {
    for (int b = 0; b < 256; ++b) {
      const std::string in(1, static_cast<char>(b));
      const bool kept = m.kept.find(static_cast<char>(b)) != std::string::npos;
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", b);
      EXPECT_EQ(EscapePath(in, m.mode), kept ? in : std::string(escaped))
          << "byte " << b << " mode " << static_cast<int>(m.mode);
      EXPECT_EQ(KeptInPath(static_cast<unsigned char>(b), m.mode), kept)
          << "byte " << b << " mode " << static_cast<int>(m.mode);
    }
  }
}

TEST(Unescape, Table) {
  struct Case {
    std::string_view in;
    bool plusIsBlank;
    std::string_view want;  // the error text when it fails
    bool ok;
  };
  const Case cases[] = {
      {"", false, "", true},
      {"a%20b+c", false, "a b+c", true},
      {"a%20b+c", true, "a b c", true},
      {"%41%7e%7E", false, "A~~", true},
      {"%C3%A9", false, "\xc3\xa9", true},
      {"%zz", false, "invalid URL escape \"%zz\"", false},
      {"ab%4", false, "invalid URL escape \"%4\"", false},
      {"ab%", true, "invalid URL escape \"%\"", false},
      {"%4g1", false, "invalid URL escape \"%4g\"", false},
  };
  for (const Case& c : cases) {
    auto got = Unescape(c.in, c.plusIsBlank);
    EXPECT_EQ(!got.err, c.ok) << c.in;
    EXPECT_EQ(c.ok ? got.value : got.err.Text(), c.want) << c.in;
  }
}

// Pairs split at "&" and ";", the first "=" parts name and value, "+" is a
// blank, and a pair that does not decode is left out whole.
TEST(ParseQuery, Pairs) {
  const Values want{{"a", {"3", "1"}}, {"b", {""}},   {"c", {"a b+c~"}},
                    {"d", {"x=y"}},    {"e e", {""}}, {"ok", {"1"}}};
  EXPECT_EQ(ParseQuery("a=3&b&c=a+b%2Bc~;a=1&&d=x=y&e+e=&bad=%zz&%zz=1&ok=1"), want);
  EXPECT_TRUE(ParseQuery("").empty());
}

TEST(EncodeQuery, Blanks) {
  const Values values{{"b", {"2"}}, {"a", {"3", "1"}}, {"c d", {"x y+z~"}}, {"none", {}}};
  EXPECT_EQ(EncodeQuery(values, Blank::kPercent20), "a=3&a=1&b=2&c%20d=x%20y%2Bz~");
  EXPECT_EQ(EncodeQuery(values, Blank::kPlus), "a=3&a=1&b=2&c+d=x+y%2Bz~");
  EXPECT_EQ(EncodeQuery({}, Blank::kPlus), "");
}

// A form body: names in byte order, a blank as "+", any byte other than
// A-Z a-z 0-9 - _ . ~ as %XX.
TEST(EncodeQuery, FormBody) {
  EXPECT_EQ(
      EncodeQuery({{"Version", {"2011-06-15"}},
                   {"Action", {"AssumeRole"}},
                   {"RoleSessionName", {"ops agent"}},
                   {"RoleKrn", {"krn:kvo:iam::1:role/x"}},
                   {"Odd", {"&=+~é"}},
                   {"Empty", {""}}},
                  Blank::kPlus),
      "Action=AssumeRole&Empty=&Odd=%26%3D%2B~%C3%A9&RoleKrn=krn%3Akvo%3Aiam%3A%3A1%3Arole%2Fx"
      "&RoleSessionName=ops+agent&Version=2011-06-15");
}

// Every byte value, alone: a component keeps exactly what a path escaped
// for the unreserved bytes keeps, and writes a blank as it is told.
TEST(EscapeQueryComponent, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string path = EscapePath(in, PathEscaping::kUnreserved);
    EXPECT_EQ(EscapeQueryComponent(in, Blank::kPercent20), path) << "byte " << b;
    EXPECT_EQ(EscapeQueryComponent(in, Blank::kPlus), b == ' ' ? "+" : path) << "byte " << b;
  }
}

}  // namespace
}  // namespace commons::http
