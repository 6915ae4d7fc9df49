/*
 * Standalone text helpers sharing no state: UTF-8 decoding and encoding, quoting and unquoting,
 * duration formatting and parsing, shortest float output, path cleaning, base64, hex and RFC 3339
 * timestamps. DecodeRune is the common base. Quote, Excerpt, ValidUTF8 and ToValidUTF8 all treat a
 * width-1 kRuneError result as one invalid byte and handle it per byte. Failures are reported
 * through std::optional, errors::Result or DurationResult rather than exceptions.
 */
#include "commons/text/strings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace commons::text {
namespace {

// The Unicode replacement character. DecodeRune returns it with width 1 for malformed input, while
// a correctly encoded one comes back with width 3, which is how callers tell the two apart.
constexpr char32_t kRuneError = 0xFFFD;

}  // namespace

// Requires i < s.size(). Rejects overlong forms, surrogates and values above 0x10FFFF; for
// example, bytes C3 A9 give (0x03 << 6) | 0x29 = 0xE9 with width 2.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) -> int {
    // Yields -1 when the byte is past the end or is not of the form 10xxxxxx.
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<uint8_t>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) return {((b0 & 0x1Fu) << 6) | c1, 2};
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      uint32_t r = ((b0 & 0x0Fu) << 12) | (c1 << 6) | c2;
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) return {r, 3};
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      uint32_t r = ((b0 & 0x07u) << 18) | (c1 << 12) | (c2 << 6) | c3;
      if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
    }
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  // The byte count is chosen by range: 0xE9 becomes C3 A9, and 0x20AC takes three bytes.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Only A to Z are folded; every other byte must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void AppendHex(std::string& out, uint64_t v, int digits, HexCase letters) {
  // Writes exactly the given number of digits, highest nibble first, passing each shifted value to
  // HexDigit.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += HexDigit(v >> shift, letters);
}

std::string HexEncode(std::string_view bytes, HexCase letters) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // Two digits per byte; the unsigned char cast keeps bytes above 0x7F from going negative.
  for (const char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2, letters);
  return out;
}

std::optional<bool> ParseBool(std::string_view s) {
  // Exact spellings only, so "yes" or " true" yield nullopt.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  const size_t begin = s.find_first_not_of(cutset);
  // If every byte is in cutset, the result is empty rather than a substring.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(cutset) - begin + 1);
}

namespace {

// Printable: letters, marks, numbers, punctuation, symbols and the ASCII
// blank; separators, controls, format characters and private use are not.
bool IsPrint(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0) || r == 0xAD) return false;
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  // Code points in this block count as printable only above 0xFFFF, below 0xF0000 and not ending
  // in FFFE or FFFF.
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF9 && r <= 0xFFFB) || r >= 0xFFFE) {
    return r > 0xFFFF && r < 0xF0000 && (r & 0xFFFE) != 0xFFFE;
  }
  return true;
}

// Consumes the low prec digits of v, leaving v divided by 10^prec. With v=1500000 and prec=6, the
// digits read upward are 0,0,0,0,0,5; printing starts at the 5, so out gets ".5" and v becomes 1.
void AppendFraction(std::string& out, uint64_t& v, int prec) {
  // Writes v's last prec digits as a fraction without trailing zeros.
  char buf[24];
  int w = 0;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[w++] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) {
    out += '.';
    for (int i = w - 1; i >= 0; --i) out += buf[i];
  }
}

// Escapes per byte, not per character: every byte below 0x20 or above 0x7F becomes \x with two hex
// digits.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto b = static_cast<uint8_t>(c);
    if (b == '"' || b == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20 || b >= 0x80) {
      out += "\\x";
      AppendHex(out, b, 2);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// Below one second a single unit is used; otherwise hours, minutes and seconds. For 3723.5s, the
// fraction is ".5" and u becomes 3723, giving 3 seconds, then 62 minutes into 2m, then 1h, so the
// result is "1h2m3.5s"; 1.5ms yields "1.5ms".
std::string FormatDuration(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  // Negating in unsigned arithmetic keeps the minimum int64 from overflowing.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string body;
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac;
    AppendFraction(frac, u, prec);
    body = std::to_string(u) + frac + unit;
  } else {
    std::string frac;
    AppendFraction(frac, u, 9);
    const uint64_t secs = u % 60;
    u /= 60;
    body = std::to_string(secs) + frac + "s";
    if (u > 0) {
      body = std::to_string(u % 60) + "m" + body;
      u /= 60;
      if (u > 0) body = std::to_string(u) + "h" + body;
    }
  }
  return ns < 0 ? "-" + body : body;
}

// Accepts one or more number-unit pairs and sums them, such as "1h30m", "1.5s" or "-2m"; a bare
// "0" is the only form allowed without a unit. The limit 2^63 is accepted only when negative, so
// the minimum int64 can be written.
DurationResult ParseDuration(std::string_view orig) {
  auto invalid = [&] { return DurationResult{{}, "time: invalid duration " + TimeQuote(orig)}; };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return {};
  if (s.empty()) return invalid();
  constexpr uint64_t kLimit = 1ULL << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t k = 0;
    for (; k < s.size() && s[k] >= '0' && s[k] <= '9'; ++k) {
      // Checked before multiplying, so v * 10 cannot wrap.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[k] - '0');
      if (v > kLimit) return invalid();
    }
    const bool pre = k > 0;
    s.remove_prefix(k);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Fraction digits past what fits are ignored rather than rejected.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A lone "." with no digits on either side is invalid.
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return {{}, "time: missing unit in duration " + TimeQuote(orig)};
    const std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unitText == "ns") unit = 1;
    else if (unitText == "us" || unitText == "\xC2\xB5s" || unitText == "\xCE\xBCs") unit = 1000;
    else if (unitText == "ms") unit = 1000000;
    else if (unitText == "s") unit = 1000000000ULL;
    else if (unitText == "m") unit = 60ULL * 1000000000ULL;
    else if (unitText == "h") unit = 3600ULL * 1000000000ULL;
    else
      return {{}, "time: unknown unit " + TimeQuote(unitText) + " in duration " + TimeQuote(orig)};
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction adds f * unit / scale: for "1.5h", v = 3600e9, f = 5, scale = 10, which adds
      // 1800e9 for 5400e9 ns in total.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return {std::chrono::nanoseconds(static_cast<int64_t>(0 - total)), {}};
  // Only a negative total may reach 2^63, since the positive maximum is one less.
  if (total > kLimit - 1) return invalid();
  return {std::chrono::nanoseconds(static_cast<int64_t>(total)), {}};
}

namespace {

// Prints NaN and signed Inf by name. to_chars in scientific form with no precision gives the
// shortest digits that round-trip for F; those digits are then laid out again.
template <class F>
void AppendShortest(std::string& out, F v, FloatForm form) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest digits first, then laid out with or without an exponent.
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const bool negative = *p == '-';
  if (negative) ++p;
  char digits[std::numeric_limits<double>::max_digits10 + 1];
  size_t nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  // The '+' of a positive exponent is skipped because from_chars does not accept a leading plus.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  if (form != FloatForm::kPositional &&
      (exp < -4 || exp >= (form == FloatForm::kExponentFrom6 ? 6 : 21))) {
    out.append(sci, r.ptr);
    return;
  }
  // The longest positional form of a finite double: a sign, "0.", the zeros
  // before the first digit of the smallest subnormal (4.9e-324), and the
  // most significant digits any double needs. The largest doubles (309
  // integer digits) are shorter.
  constexpr int kMinDecimalExponent = -324;
  constexpr size_t kMaxPositional = 1 + 2 + static_cast<size_t>(-kMinDecimalExponent - 1) +
                                    std::numeric_limits<double>::max_digits10;
  static_assert(kMaxPositional >= 1 + std::numeric_limits<double>::max_exponent10 + 1);
  char buf[kMaxPositional];
  size_t n = 0;
  if (negative) buf[n++] = '-';
  // For digits "123" with exponent -3, this writes "0." plus two zeros plus the digits: "0.00123".
  if (exp < 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int i = 0; i < -exp - 1; ++i) buf[n++] = '0';
    for (size_t i = 0; i < nd; ++i) buf[n++] = digits[i];
  } else {
    // For digits "12345" with exponent 1, the point falls after two digits: "12.345". Digits "15"
    // with exponent 2 are padded to "150" with no point.
    const size_t point = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < std::max(nd, point); ++i) {
      if (i == point) buf[n++] = '.';
      buf[n++] = i < nd ? digits[i] : '0';
    }
  }
  out.append(buf, n);
}

}  // namespace

std::string FormatFloat(double v, FloatForm form) {
  std::string out;
  AppendShortest(out, v, form);
  return out;
}

// Uses the float's own shortest digits, so 0.1f prints "0.1" rather than the longer expansion it
// would have as a double.
std::string FormatFloat(float v, FloatForm form) {
  std::string out;
  AppendShortest(out, v, form);
  return out;
}

void AppendFloat(std::string& out, double v, FloatForm form) {
  AppendShortest(out, v, form);
}

namespace {

// Quote's escapes, without the quotation marks.
void AppendEscaped(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, width] = DecodeRune(s, i);
    if (width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    i += width;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  AppendEscaped(out, s);
  return out + "\"";
}

std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    const char e = s[i++];
    static constexpr std::string_view kNamed = "abfnrtv\\\"";
    static constexpr std::string_view kMeaning = "\a\b\f\n\r\t\v\\\"";
    if (const size_t k = kNamed.find(e); k != std::string_view::npos) {
      out.push_back(kMeaning[k]);
      continue;
    }
    size_t digits = 0;
    int base = 16;
    if (e == 'x') {
      digits = 2;
    } else if (e == 'u') {
      digits = 4;
    } else if (e == 'U') {
      digits = 8;
    } else if (e >= '0' && e <= '7') {
      digits = 3;
      base = 8;
      // Steps back so that the first octal digit, already consumed as e, is read as one of the
      // three.
      --i;
    } else {
      return std::nullopt;
    }
    // A short escape at the end of the text is rejected instead of being read past the end.
    if (i + digits > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int d = HexDigitValue(s[i + k]);
      // The base check limits octal escapes to digits below 8.
      if (d < 0 || d >= base) return std::nullopt;
      v = v * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
    }
    i += digits;
    if (e == 'x' || base == 8) {
      // A byte: \x and octal escapes stand for bytes, not characters.
      if (v > 0xFF) return std::nullopt;
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

// Drops empty and "." elements and resolves ".." lexically. "a/../../b/./c/" gives "../b/c": the
// first ".." removes a, and the second is kept because nothing is left to remove. A rooted "/../a"
// gives "/a", and an empty result becomes ".".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t dotdots = 0;  // leading ".." kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // Pops only real elements, never a kept leading "..".
      if (parts.size() > dotdots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++dotdots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// Standard alphabet with padding: a trailing single byte gives two characters and "==", two bytes
// give three characters and "=".
std::string Base64Encode(std::span<const uint8_t> data) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (i < data.size()) {
    uint32_t v = data[i] << 16;
    if (i + 1 < data.size()) v |= data[i + 1] << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Decodes four-character groups with padding required. Padding may only end the input, and kSkip
// ignores CR and LF between any characters. A group cut short reports the input length as the bad
// offset.
errors::Result<std::string> Base64Decode(std::string_view s, Base64LineBreaks breaks) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  auto bad = [](size_t at) -> errors::Result<std::string> {
    return {{}, errors::New("illegal base64 data at input byte " + std::to_string(at))};
  };
  // The offset of the next byte that counts.
  size_t i = 0;
  auto next = [&] {
    if (breaks == Base64LineBreaks::kSkip) {
      while (i < s.size() && (s[i] == '\r' || s[i] == '\n')) ++i;
    }
    return i;
  };
  std::string out;
  out.reserve(s.size() / 4 * 3);
  while (next() < s.size()) {
    uint32_t v = 0;
    int pad = 0;
    for (int have = 0; have < 4; ++have) {
      if (next() >= s.size()) return bad(s.size());
      if (s[i] == '=') {
        // Padding only in the last two places of the final group.
        if (have < 2) return bad(i);
        // "==" found at position 2 sets pad to 2 and yields one byte; "=" at position 3 sets pad
        // to 1 and yields two.
        pad = 4 - have;
        for (; have < 4; ++have) {
          if (next() >= s.size() || s[i] != '=') return bad(i);
          ++i;
          // Shifting keeps the decoded bits in the top positions, where the byte extraction below
          // expects them.
          v <<= 6;
        }
        // Nothing but skipped line breaks may follow the padding.
        if (next() != s.size()) return bad(i);
        break;
      }
      const int d = value(s[i]);
      if (d < 0) return bad(i);
      v = (v << 6) | static_cast<uint32_t>(d);
      ++i;
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return {std::move(out), {}};
}

// Items are separated by single spaces inside brackets: "[a b c]", or "[]" when empty.
std::string JoinList(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// Backs up to the start of a UTF-8 sequence so that no character is split. The "..." is added past
// max, so the result can be max+3 bytes.
std::string Shorten(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "...";
}

std::string Excerpt(std::string_view s, size_t max) {
  std::string out;
  // Cuts first and escapes second, so the escaped text can be longer than max.
  AppendEscaped(out, Shorten(s, max));
  return out;
}

}  // namespace commons::text

namespace commons::text {

// ASCII bytes skip the decoder; any byte DecodeRune rejects makes the text invalid.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    if (width == 1 && r == kRuneError) return false;
    i += width;
  }
  return true;
}

std::string ToValidUTF8(std::string&& s) {
  // Valid input is returned by moving it, which avoids copying the string.
  if (ValidUTF8(s)) return std::move(s);
  return ToValidUTF8(std::string_view(s));
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // ASCII runs, the bulk of any line, are copied whole.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(s.data() + i, ascii - i);
      i = ascii;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    // Each invalid byte becomes one 3-byte replacement character, so the output can be longer than
    // the input.
    if (width == 1 && r == kRuneError) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
  return out;
}

// Formats in UTC with a trailing Z. floor<days> keeps the time of day non-negative for times
// before 1970. Trailing zeros of the fraction are trimmed, so 12:00:00.5 ends in ".5", and a whole
// second gets no fraction at all.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = time_point_cast<nanoseconds>(t);
  const auto day = floor<days>(ns);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{ns - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  long long frac = tod.subseconds().count();
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += 'Z';
  return out;
}

}  // namespace commons::text
