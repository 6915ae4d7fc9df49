/*
 * Splits a URL string into scheme, opaque part, userinfo, host, path, query and fragment, and
 * rebuilds it from those parts. It also parses and re-encodes query strings and produces an
 * escaped form of a path. ParseQuery and EscapedPath share one private percent-decoder, which
 * rejects a truncated or non-hex escape. EscapeQueryComponent and EncodeQuery keep only unreserved
 * bytes and escape all other bytes with upper-case hex.
 */
#include "kvo/signer/v4/url.h"

#include <cctype>
#include <optional>

#include "commons/http/escape.h"

namespace kvo::signer::v4 {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

int Hex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two bytes must follow the "%". For "a%4" (size 3, i = 1), 1 + 2 >= 3, so decoding fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = Hex(static_cast<unsigned char>(s[i + 1]));
      int lo = Hex(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return std::nullopt;
      // Combines the two nibbles into one byte. For example, "%2B" gives 2 * 16 + 11 = 43.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void AppendEscaped(std::string& out, unsigned char c) {
  static const char* kHex = "0123456789ABCDEF";
  out.push_back('%');
  // The high nibble comes first. Byte 47 gives 47 >> 4 = 2 and 47 & 15 = 15, which is "%2F".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// What an already escaped path may hold as written.
bool ValidEscapedPathByte(unsigned char c) {
  if (commons::http::KeptInPath(c, commons::http::PathEscaping::kURL)) return true;
  // These bytes are accepted on top of the ones KeptInPath keeps. "%" is among them, so existing
  // escapes pass the check.
  return std::string_view("!'()*[]%").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

URL ParseURL(std::string_view s) {
  URL u;
  // The fragment and then the query are cut off first, so a ":" or "//" inside them is never read
  // as a scheme or authority.
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(s.substr(q + 1));
    // Records a bare "?" so that String can write it back out.
    u.forceQuery = u.rawQuery.empty();
    s = s.substr(0, q);
  }
  // A scheme is letters, digits, "+", "-", "." before the first ":".
  if (auto colon = s.find(':'); colon != std::string_view::npos && colon > 0) {
    std::string_view scheme = s.substr(0, colon);
    bool ok = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    }
    if (ok) {
      u.scheme = std::string(scheme);
      s = s.substr(colon + 1);
      // After a scheme, anything that does not begin with "/" is opaque. For example, "mailto:x@y"
      // gives opaque "x@y" with no host.
      if (!s.starts_with("/")) {
        u.opaque = std::string(s);
        return u;
      }
    }
  }
  if (s.starts_with("//")) {
    s = s.substr(2);
    size_t end = s.find('/');
    std::string_view authority = s.substr(0, end);
    // Splitting at the last "@" lets the userinfo itself contain "@".
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
    s = end == std::string_view::npos ? std::string_view() : s.substr(end);
  }
  u.rawPath = std::string(s);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // Writes "//" whenever a scheme, host or userinfo is set, even if the host is empty.
    if (!scheme.empty() || !host.empty() || !userinfo.empty()) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    // Puts a "/" between a host and a path that does not start with one.
    if (!rawPath.empty() && rawPath[0] != '/' && !host.empty()) out += "/";
    out += rawPath;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + fragment;
  return out;
}

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    std::string_view pair = raw;
    if (auto sep = raw.find_first_of("&;"); sep != std::string_view::npos) {
      pair = raw.substr(0, sep);
      raw = raw.substr(sep + 1);
    } else {
      raw = {};
    }
    // Empty pairs, such as the gap in "a=1&&b=2", are skipped.
    if (pair.empty()) continue;
    // A pair without "=" gets an empty value. For example, "x" gives x = "".
    std::string_view name = pair, value;
    if (auto eq = pair.find('='); eq != std::string_view::npos) {
      name = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto n = Unescape(name, true);
    auto v = Unescape(value, true);
    // If either side fails to decode, the whole pair is dropped. For example, "bad=%zz" adds
    // nothing.
    if (!n || !v) continue;
    // Repeated names keep every value, in the order they arrived.
    out[*n].push_back(std::move(*v));
  }
  return out;
}

std::string EscapeQueryComponent(std::string_view s, bool spaceAsPlus) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && spaceAsPlus) {
      out.push_back('+');
    } else {
      AppendEscaped(out, c);
    }
  }
  return out;
}

std::string EncodeQuery(const Values& values, bool spaceAsPlus) {
  std::string out;
  // Map order puts names in byte order. Each value writes its own "name=value" pair. A name with
  // an empty list writes nothing, and an empty value writes "name=".
  for (const auto& [name, list] : values) {
    std::string key = EscapeQueryComponent(name, spaceAsPlus);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out += key;
      out.push_back('=');
      out += EscapeQueryComponent(v, spaceAsPlus);
    }
  }
  return out;
}

std::string EscapedPath(const URL& u) {
  bool valid = true;
  // The loop stops at the first byte that fails the check.
  for (size_t i = 0; i < u.rawPath.size() && valid; ++i) {
    unsigned char c = static_cast<unsigned char>(u.rawPath[i]);
    valid = ValidEscapedPathByte(c);
  }
  auto decoded = Unescape(u.rawPath, false);
  // The path is returned unchanged only when every byte passes the check and it also decodes.
  if (valid && decoded) return u.rawPath;
  // Bytes a path cannot carry as written (a blank, a stray "%"): escape them.
  return commons::http::EscapePath(decoded ? *decoded : u.rawPath,
                                   commons::http::PathEscaping::kURL);
}

}  // namespace kvo::signer::v4
