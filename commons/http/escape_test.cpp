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

}  // namespace
}  // namespace commons::http
