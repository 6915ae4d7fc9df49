/*
 * Builds three constant byte tables, each marking the bytes that pass unescaped, and runs path
 * escaping and query-component escaping through one loop that writes every other byte as "%" and
 * two upper-case hex digits. Unescape reverses this and fails at the first malformed escape.
 * ParseQuery splits a raw query into pairs and decodes each with Unescape. EncodeQuery writes a
 * Values map back with the unreserved-only table.
 */
#include "commons/http/escape.h"

#include <array>

#include "commons/text/strings.h"

namespace commons::http {
namespace {

using Table = std::array<bool, 256>;

// Each table starts from the unreserved bytes and adds extra; casting to unsigned char keeps bytes
// above 0x7F from indexing below zero.
constexpr Table Keep(std::string_view extra) {
  Table t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (char c : std::string_view("-._~")) t[static_cast<unsigned char>(c)] = true;
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr Table kURLBytes = Keep("/:@$&+,;=");
constexpr Table kUnreservedAndSlashBytes = Keep("/");
constexpr Table kUnreservedBytes = Keep("");

// A mode value outside the enum falls through to the unreserved-only table, the one that keeps the
// fewest bytes.
const Table& TableOf(PathEscaping mode) {
  switch (mode) {
    case PathEscaping::kURL:
      return kURLBytes;
    case PathEscaping::kUnreservedAndSlash:
      return kUnreservedAndSlashBytes;
    case PathEscaping::kUnreserved:
      break;
  }
  return kUnreservedBytes;
}

void AppendEscaped(std::string& out, unsigned char b) {
  out += '%';
  text::AppendHex(out, b, 2, text::HexCase::kUpper);
}

// blankAsPlus takes effect only because no table keeps ' '; "a b" with blankAsPlus false gives
// "a%20b".
std::string Escape(std::string_view s, const Table& keep, bool blankAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (keep[b]) {
      out += c;
    } else if (c == ' ' && blankAsPlus) {
      out += '+';
    } else {
      AppendEscaped(out, b);
    }
  }
  return out;
}

}  // namespace

std::string EscapePath(std::string_view path, PathEscaping mode) {
  return Escape(path, TableOf(mode), false);
}

bool KeptInPath(unsigned char byte, PathEscaping mode) {
  return TableOf(mode)[byte];
}

errors::Result<std::string> Unescape(std::string_view s, bool plusIsBlank) {
  // Input with nothing to decode is returned as it is, without a byte-by-byte copy.
  if (s.find_first_of(plusIsBlank ? "%+" : "%") == std::string_view::npos) {
    return {std::string(s), {}};
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
      continue;
    }
    if (c != '%') {
      out += c;
      continue;
    }
    // An escape needs two bytes after "%": for "ab%4", i is 2 and i+2 is not below 4, so hi is -1
    // and the error quotes "%4".
    const int hi = i + 2 < s.size() ? text::HexDigitValue(s[i + 1]) : -1;
    const int lo = hi >= 0 ? text::HexDigitValue(s[i + 2]) : -1;
    if (lo < 0) {
      return {{}, errors::New("invalid URL escape " + text::Quote(s.substr(i, 3)))};
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return {std::move(out), {}};
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    std::string_view pair = raw;
    // Both "&" and ";" separate pairs, and empty pairs such as the one in "&&" are skipped.
    if (const size_t sep = raw.find_first_of("&;"); sep != std::string_view::npos) {
      pair = raw.substr(0, sep);
      raw = raw.substr(sep + 1);
    } else {
      raw = {};
    }
    if (pair.empty()) continue;
    std::string_view name = pair, value;
    if (const size_t eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto n = Unescape(name, true);
    auto v = Unescape(value, true);
    // A pair whose name or value fails to decode is dropped whole, with no error reported.
    if (n.err || v.err) continue;
    out[std::move(n.value)].push_back(std::move(v.value));
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view s, Blank blank) {
  return Escape(s, kUnreservedBytes, blank == Blank::kPlus);
}

std::string EncodeQuery(const Values& values, Blank blank) {
  std::string out;
  for (const auto& [name, list] : values) {
    const std::string key = EscapeQueryComponent(name, blank);
    for (const auto& v : list) {
      // "&" goes only between pairs, so a name with an empty list writes nothing.
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += EscapeQueryComponent(v, blank);
    }
  }
  return out;
}

}  // namespace commons::http
