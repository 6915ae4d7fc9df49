#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commons/errors/errors.h"

// Text helpers whose output is part of the system's messages and wire formats.
namespace commons::text {

// "1.5ms", "2m0s", "1h0m5s", "0s": the standard duration text.
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses the standard duration syntax ("90s", "1.5h", "-2h45m", "0"); the
// error text is that of the standard parser ("time: invalid duration \"5d\"").
struct DurationResult {
  std::chrono::nanoseconds value{0};
  std::string error;  // empty on success
};
DurationResult ParseDuration(std::string_view s);

// Where a float's text switches to exponent form ("1e+21", "1.5e-05").
enum class FloatForm {
  kExponentFrom21,  // below 1e-4 and from 1e21 on: the default text of a value
  kExponentFrom6,   // below 1e-4 and from 1e6 on: the general format's shortest form
  kPositional,      // never ("1000000000000000000000", "0.0000001")
};

// The shortest decimal digits that read back as the same value of the
// argument's own type, laid out as `form` says ("50", "0.5", "-0"); NaN and
// the infinities read "NaN", "+Inf" and "-Inf".
std::string FormatFloat(double v, FloatForm form = FloatForm::kExponentFrom21);
std::string FormatFloat(float v, FloatForm form = FloatForm::kExponentFrom21);
// The same, appended to out without a text of its own.
void AppendFloat(std::string& out, double v, FloatForm form);

// The standard boolean texts: "1", "t", "T", "TRUE", "true", "True" and
// "0", "f", "F", "FALSE", "false", "False"; nullopt for any other.
std::optional<bool> ParseBool(std::string_view s);

// A double-quoted text with backslash escapes; invalid UTF-8 bytes as \x..
std::string Quote(std::string_view s);
// The text of a double-quoted literal with backslash escapes, as Quote
// writes them (and \ooo, \xhh, \uhhhh, \Uhhhhhhhh anywhere); nullopt when s
// is not one.
std::optional<std::string> Unquote(std::string_view s);

// Lexical cleaning of a slash-separated path: repeated and trailing slashes
// dropped, "." removed, ".." resolved against the element before it.
std::string CleanPath(std::string_view path);

// Hexadecimal digits, in either letter case: the digit of v's lowest four
// bits, the value of a digit (-1 for any other byte), v's lowest `digits`
// digits appended most significant first, and each byte as two digits.
enum class HexCase { kLower, kUpper };
constexpr char HexDigit(uint64_t v, HexCase letters = HexCase::kLower) {
  return "0123456789abcdef0123456789ABCDEF"[(v & 15) + (letters == HexCase::kUpper ? 16 : 0)];
}
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
void AppendHex(std::string& out, uint64_t v, int digits, HexCase letters = HexCase::kLower);
std::string HexEncode(std::string_view bytes, HexCase letters = HexCase::kLower);

// Standard Base64 alphabet with "=" padding.
std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view s) {
  return Base64Encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// Line breaks in Base64 text: skipped (texts that may be wrapped: headers,
// XML) or refused like any other foreign byte (JSON strings).
enum class Base64LineBreaks { kSkip, kRefuse };
// Standard alphabet with "=" padding. The error names the first byte that
// makes the text invalid: "illegal base64 data at input byte N" (the end of
// the text when it stops short of a whole group).
errors::Result<std::string> Base64Decode(std::string_view s,
                                         Base64LineBreaks breaks = Base64LineBreaks::kSkip);

// UTF-8: the rune at s[i] and its width in bytes; a byte that starts no
// well-formed sequence gives U+FFFD and width 1.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
void AppendRune(std::string& out, char32_t r);
// s with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// The same, taking s itself when it is well-formed already.
std::string ToValidUTF8(std::string&& s);
bool ValidUTF8(std::string_view s);

// UTC in the form 2006-01-02T15:04:05.999999999Z: up to nine fraction
// digits, trailing zeros (and a bare point) left out.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

// Equal but for the letter case of ASCII letters.
bool EqualFoldASCII(std::string_view a, std::string_view b);
// ASCII letters in lower case, every other byte as it is.
std::string ToLowerASCII(std::string_view s);

// The blanks of HTTP (a header value's optional white space), and the ASCII
// white space of the C locale.
inline constexpr std::string_view kBlanks = " \t";
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";
// s without the leading and trailing bytes that `cutset` holds.
std::string_view Trim(std::string_view s, std::string_view cutset);

// "[a b c]".
std::string JoinList(std::span<const std::string> items);

// At most max bytes of s, cut where no character is split, with "..." after a
// cut: what a message quotes of outside input stays short.
std::string Shorten(std::string_view s, size_t max);

// Shorten's cut, escaped as Quote escapes but without the quotation marks:
// outside text written into a log line stays short and can neither break
// the line nor steer a terminal.
std::string Excerpt(std::string_view s, size_t max);

}  // namespace commons::text
