#include "commons/text/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "commons/text/strings.h"

namespace commons::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendControl(std::string& out, unsigned char b) {
  out += "\\u00";
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

// The short escape of a byte below 0x20 or a quote or backslash, if it has one.
const char* ShortEscape(unsigned char b, bool withBF) {
  switch (b) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    case '\b':
      return withBF ? "\\b" : nullptr;
    case '\f':
      return withBF ? "\\f" : nullptr;
    default:
      return nullptr;
  }
}

void AppendEscaped(std::string& out, unsigned char b, bool withBF) {
  if (const char* e = ShortEscape(b, withBF)) {
    out += e;
  } else {
    AppendControl(out, b);
  }
}

void AppendBytes(std::string& out, std::string_view s) {
  // Runs of bytes that need no escape are copied whole: log lines, the
  // longest strings written, rarely hold any.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b != '"' && b != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    AppendEscaped(out, b, true);
  }
  out.append(s.data() + plain, s.size() - plain);
}

void AppendHTMLSafe(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
        AppendEscaped(out, b, false);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    if (width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, width));
    }
    i += width;
  }
}

// How many bytes from s[i] on (s[i] >= 0x80) form the longest start of a
// well-formed sequence that the text breaks off: the bytes that one U+FFFD
// stands for.
size_t BrokenSequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t n = 1;
  for (; n <= need && i + n < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if (b < (n == 1 ? lo : 0x80) || b > (n == 1 ? hi : 0xBF)) break;
  }
  return n;
}

void AppendReplacingInvalid(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == '"' || b == '\\') {
        AppendEscaped(out, b, true);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    auto [r, width] = DecodeRune(s, i);
    if (width == 1) {
      out += "\xEF\xBF\xBD";
      i += BrokenSequenceLength(s, i);
      continue;
    }
    out.append(s.substr(i, width));
    i += width;
  }
}

// The JSON reader's own text of a double: shortest round-trip digits, an
// exponent outside [1e-5, 1e15], "3.0" for whole numbers.
void AppendReaderDouble(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

template <class I>
void AppendInteger(std::string& out, I v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

errors::Error AppendDocument(std::string& out, const nlohmann::json& v,
                             const JSONDocumentForm& form) {
  using nlohmann::json;
  if (out.size() > form.maxBytes) return {};
  switch (v.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      // The object's own order is that of its keys' bytes.
      for (auto it = v.begin(); it != v.end() && out.size() <= form.maxBytes; ++it) {
        if (!first) out += ',';
        first = false;
        std::string_view key = it.key();
        if (form.maxBytes != std::numeric_limits<size_t>::max()) {
          key = key.substr(0, form.maxBytes + 1 - std::min(form.maxBytes, out.size()));
        }
        AppendJSONString(out, key, form.escape);
        out += ':';
        if (errors::Error err = AppendDocument(out, it.value(), form)) return err;
      }
      out += '}';
      return {};
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size() && out.size() <= form.maxBytes; ++i) {
        if (i > 0) out += ',';
        if (errors::Error err = AppendDocument(out, v[i], form)) return err;
      }
      out += ']';
      return {};
    }
    case json::value_t::string: {
      std::string_view s = v.get_ref<const std::string&>();
      if (form.maxBytes != std::numeric_limits<size_t>::max()) {
        s = s.substr(0, form.maxBytes + 1 - std::min(form.maxBytes, out.size()));
      }
      AppendJSONString(out, s, form.escape);
      return {};
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      if (!form.positionalDoubles) {
        AppendReaderDouble(out, d);
        return {};
      }
      return AppendJSONDouble(out, d);
    }
    case json::value_t::number_integer:
      AppendInteger(out, v.get<int64_t>());
      return {};
    case json::value_t::number_unsigned:
      AppendInteger(out, v.get<uint64_t>());
      return {};
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    default:
      // null; the reader makes no binary or discarded values.
      out += "null";
      return {};
  }
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s, JSONEscape escape) {
  out += '"';
  switch (escape) {
    case JSONEscape::kBytes:
      AppendBytes(out, s);
      break;
    case JSONEscape::kHTMLSafe:
      AppendHTMLSafe(out, s);
      break;
    case JSONEscape::kReplaceInvalid:
      AppendReplacingInvalid(out, s);
      break;
  }
  out += '"';
}

errors::Error AppendJSONDouble(std::string& out, double v) {
  if (std::isnan(v)) return errors::New("json: unsupported value: NaN");
  if (std::isinf(v)) {
    return errors::New(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  // The longest positional form of a finite double: a sign, "0.", the zeros
  // before the first digit of the smallest subnormal (4.9e-324), and the
  // most significant digits any double needs. The largest doubles (309
  // integer digits) are shorter.
  constexpr int kMinDecimalExponent = -324;
  constexpr size_t kMaxPositional = 1 + 2 + static_cast<size_t>(-kMinDecimalExponent - 1) +
                                    std::numeric_limits<double>::max_digits10;
  static_assert(kMaxPositional >= 1 + std::numeric_limits<double>::max_exponent10 + 1);

  // Shortest digits first, then laid out without an exponent.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  char buf[kMaxPositional];
  size_t n = 0;
  if (*p == '-') {
    buf[n++] = '-';
    ++p;
  }
  char digits[std::numeric_limits<double>::max_digits10 + 1];
  size_t nd = 0;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits[nd++] = *p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  if (exp < 0) {
    buf[n++] = '0';
    buf[n++] = '.';
    for (int i = 0; i < -exp - 1; ++i) buf[n++] = '0';
    for (size_t i = 0; i < nd; ++i) buf[n++] = digits[i];
  } else {
    size_t point = static_cast<size_t>(exp) + 1;
    for (size_t i = 0; i < std::max(nd, point); ++i) {
      if (i == point) buf[n++] = '.';
      buf[n++] = i < nd ? digits[i] : '0';
    }
  }
  out.append(buf, n);
  return {};
}

errors::Error AppendJSONDocument(std::string& out, const nlohmann::json& v,
                                 const JSONDocumentForm& form) {
  return AppendDocument(out, v, form);
}

}  // namespace commons::text
