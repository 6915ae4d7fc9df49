/*
 * Parses URL text into URL fields and prints it back. Keeps header values in one vector sorted by
 * name, gives status codes their reason phrases, and writes requests and response heads as
 * HTTP/1.1 text. ParseInto cuts the text in a fixed order: control bytes, fragment, scheme, query,
 * opaque part, authority, then path, each step removing its piece before the next looks. The
 * printers rely on `path` being decoded and on `rawPath` being set only when the received spelling
 * differs from what escaping `path` gives. Set and Add look a name up case-insensitively before
 * Insert places a new canonical key in sorted position.
 */
#include "commons/http/message.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "commons/http/escape.h"
#include "commons/text/strings.h"

namespace commons::http {
namespace {

// ASCII only and independent of locale; constexpr so that kTokenBytes below can be built at
// compile time.
constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Only 'A'..'Z' change, so bytes of multibyte UTF-8 pass through untouched.
char ToLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char ToUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether each byte may stand in a header name (an HTTP token).
constexpr std::array<bool, 256> kTokenBytes = [] {
  // Every byte starts false. Letters, digits and the listed punctuation are then set, so space,
  // ':', control bytes and bytes from 0x80 up stay false.
  std::array<bool, 256> t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = IsAlnum(static_cast<unsigned char>(c));
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

// A malformed escape names itself in `why`.
bool DecodeInto(std::string_view s, std::string& out, std::string& why) {
  // On success the decoded text replaces `out`; on failure `out` is left as it was and `why` takes
  // the error's text.
  auto decoded = Unescape(s, false);
  if (decoded.err) {
    why = decoded.err.Text();
    return false;
  }
  out = std::move(decoded.value);
  return true;
}

// A path that escaping leaves as it is: most are, and need no copy.
bool PlainPath(std::string_view path) {
  // True for an empty path, since all_of over nothing holds.
  return std::all_of(path.begin(), path.end(), [](char c) {
    return KeptInPath(static_cast<unsigned char>(c), PathEscaping::kURL);
  });
}

// "" and a bare ":" both pass. ":8080" passes, while ":80a" and "80" fail; the digits are not
// range-checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only the port after the host is checked; the bytes of the host name and of a bracketed literal
// are not.
bool ParseHost(std::string_view host, std::string& why) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) {
      why = "missing ']' in host";
      return false;
    }
    // After ']' there must be nothing or ":digits", so "[::1]:443" passes and "[::1]x" fails.
    const std::string_view colonPort = host.substr(close + 1);
    if (!ValidOptionalPort(colonPort)) {
      why = "invalid port " + text::Quote(colonPort) + " after host";
      return false;
    }
    return true;
  }
  // The last colon is taken, so "h:80" checks ":80" and a host without any colon is accepted as
  // is.
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    const std::string_view colonPort = host.substr(colon);
    if (!ValidOptionalPort(colonPort)) {
      why = "invalid port " + text::Quote(colonPort) + " after host";
      return false;
    }
  }
  return true;
}

bool ParseInto(std::string_view raw, URL& u, std::string& why) {
  for (char c : raw) {
    // Control bytes are refused anywhere, including in the fragment, before any splitting.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      why = "invalid control character in URL";
      return false;
    }
  }
  // The first '#' ends the rest of the URL, so a '?' after it belongs to the fragment, which is
  // stored decoded.
  if (const size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (!DecodeInto(raw.substr(hash + 1), u.fragment, why)) return false;
    raw = raw.substr(0, hash);
  }
  std::string_view rest = raw;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (IsAlnum(static_cast<unsigned char>(c)) && !(c >= '0' && c <= '9')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        why = "missing protocol scheme";
        return false;
      }
      u.scheme = text::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // With a scheme and no leading '/', the rest is opaque and parsing ends: "mailto:a@b" gives
  // opaque "a@b". Without a scheme, a colon before the first '/' (or with no '/' at all) is an
  // error, as in "1a:b".
  if (!rest.starts_with('/')) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return true;
    }
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      why = "first path segment in URL cannot contain colon";
      return false;
    }
  }
  // Only exactly two slashes open an authority, which runs to the next '/'; "///x" keeps
  // everything as path with an empty host.
  if (rest.starts_with("//") && !rest.starts_with("///")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    std::string_view host = authority;
    // The last '@' splits, so user information may itself contain '@'; it is kept as written, not
    // decoded.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.user = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    if (!ParseHost(host, why)) return false;
    u.host = std::string(host);
  }
  if (!DecodeInto(rest, u.path, why)) return false;
  // rawPath is kept only when the text holds a byte escaping would change and the decoded path
  // does not escape back to the same text, that is, when the sender's spelling is not the default
  // one.
  if (!PlainPath(rest) && EscapePath(u.path, PathEscaping::kURL) != rest)
    u.rawPath = std::string(rest);
  return true;
}

}  // namespace

// Fields filled before a failure are dropped: an error always comes with a default URL.
errors::Result<URL> ParseURL(std::string_view text) {
  URL u;
  std::string why;
  if (!ParseInto(text, u, why)) {
    return {{}, errors::New("parse " + text::Quote(text) + ": " + why)};
  }
  return {std::move(u), {}};
}

// rawPath is used only while it still decodes to `path`, so assigning a new `path` after parsing
// makes the default escaping apply again. "*" is returned unescaped.
std::string URL::EscapedPath() const {
  if (!rawPath.empty()) {
    auto decoded = Unescape(rawPath, false);
    if (!decoded.err && decoded.value == path) return rawPath;
  }
  if (path == "*") return "*";
  return EscapePath(path, PathEscaping::kURL);
}

// A bracketed host without ']' yields everything after '['. Otherwise the text runs up to the
// first ':': "[::1]:80" gives "::1" and "h:80" gives "h".
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const size_t close = h.find(']');
    return std::string(close == std::string_view::npos ? h.substr(1) : h.substr(1, close - 1));
  }
  return std::string(h.substr(0, h.find(':')));
}

// "" when there is no port: "[::1]:80" gives "80", "[::1]" and "h" give "", and "h:" gives "".
std::string URL::Port() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    const size_t close = h.find(']');
    if (close == std::string_view::npos) return {};
    h = h.substr(close + 1);
    return h.starts_with(':') ? std::string(h.substr(1)) : std::string();
  }
  const size_t colon = h.rfind(':');
  return colon == std::string_view::npos ? std::string() : std::string(h.substr(colon + 1));
}

// Plain `raw` decodes to itself, so appending it to `path` matches what parsing the joined text
// would give, with no rawPath. Every other case is refused, leaving the URL unchanged.
bool URL::AppendPlainPath(std::string_view raw) {
  if (!opaque.empty() || !rawPath.empty() || forceQuery || !rawQuery.empty() || !fragment.empty() ||
      !PlainPath(raw)) {
    return false;
  }
  path += raw;
  return true;
}

std::string URL::RequestURI() const {
  // An opaque part wins over the path, and an empty result becomes "/". With forceQuery, "/p" and
  // an empty query give "/p?".
  std::string out = opaque.empty() ? EscapedPath() : opaque;
  if (out.empty()) out = "/";
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!opaque.empty()) {
    out = scheme + ":" + opaque;
  } else {
    if (!scheme.empty()) out += scheme + ":";
    if (!scheme.empty() || !host.empty() || !user.empty()) {
      if (!host.empty() || !path.empty() || !user.empty()) out += "//";
      if (!user.empty()) out += user + "@";
      out += host;
    }
    const std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  // The fragment was stored decoded, so it is escaped again with path escaping.
  if (!fragment.empty()) out += "#" + EscapePath(fragment, PathEscaping::kURL);
  return out;
}

// True for the empty name, since all_of over nothing holds.
bool IsTokenName(std::string_view name) {
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return kTokenBytes[static_cast<unsigned char>(c)]; });
}

// Each comma-separated item is trimmed of kBlanks and compared case-insensitively: "keep-alive,
// Upgrade" holds "upgrade". An empty value holds nothing.
bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (text::EqualFoldASCII(text::Trim(value.substr(0, comma), text::kBlanks), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The first byte and each byte after '-' are upper-cased, all others lower-cased: "x-AMZ-date"
// gives "X-Amz-Date".
std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!IsTokenName(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? ToUpper(c) : ToLower(c);
    upper = c == '-';
  }
  return out;
}

HeaderMap::Map::const_iterator HeaderMap::Find(std::string_view name) const {
  // Token names are equal in canonical form exactly when they are equal
  // but for case; any other name is its own canonical form.
  std::optional<bool> token;
  // This is a linear scan rather than a binary search: entries are sorted by exact bytes, so a
  // case-insensitive match need not sit where the order puts it. Lengths are compared first, and
  // the name's token test runs at most once, and only when some entry has the same length.
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    if (e.first.size() != name.size()) return false;
    if (!token) token = IsTokenName(name);
    return *token ? text::EqualFoldASCII(e.first, name) : e.first == name;
  });
}

HeaderMap::Map::iterator HeaderMap::Find(std::string_view name) {
  // Reuses the const search and turns its iterator into a mutable one at the same offset.
  const auto it = std::as_const(*this).Find(name);
  return entries_.begin() + (it - entries_.cbegin());
}

void HeaderMap::Insert(std::string key, std::string value) {
  if (entries_.empty()) entries_.reserve(8);
  // Sorting is by byte comparison, so upper-case names come before lower-case ones. An equal key
  // goes before the existing one; Set and Add call Find first, so they never reach here with a
  // match.
  const auto at =
      std::lower_bound(entries_.begin(), entries_.end(), key,
                       [](const Entry& e, const std::string& k) { return e.first < k; });
  std::vector<std::string> values;
  values.push_back(std::move(value));
  entries_.emplace(at, std::move(key), std::move(values));
}

std::string HeaderMap::Get(std::string_view name) const {
  const auto* v = Values(name);
  // Gives "" both for an absent name and for a name with no values.
  return v && !v->empty() ? v->front() : std::string();
}

const std::vector<std::string>* HeaderMap::Values(std::string_view name) const {
  auto it = Find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

void HeaderMap::Set(std::string_view name, std::string value) {
  // An existing entry keeps its spelling, canonical or as given, and its values become just this
  // one.
  if (auto it = Find(name); it != entries_.end()) {
    it->second.assign(1, std::move(value));
    return;
  }
  Insert(CanonicalHeaderKey(name), std::move(value));
}

void HeaderMap::Add(std::string_view name, std::string value) {
  // Values keep the order in which they were added.
  if (auto it = Find(name); it != entries_.end()) {
    it->second.push_back(std::move(value));
    return;
  }
  Insert(CanonicalHeaderKey(name), std::move(value));
}

void HeaderMap::SetAsGiven(std::string_view name, std::string value) {
  // Deleting first keeps a canonical entry of the same name from staying beside the new spelling.
  Del(name);
  Insert(std::string(name), std::move(value));
}

void HeaderMap::Del(std::string_view name) {
  // Removes only the first entry found.
  if (auto it = Find(name); it != entries_.end()) entries_.erase(it);
}

std::string StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Codes not listed here, such as 306 and 599, get "".
      return {};
  }
}

namespace {

// Each listed name must match the whole header name, compared case-insensitively.
bool Redacted(std::string_view name, std::span<const std::string_view> redacted) {
  return std::any_of(redacted.begin(), redacted.end(),
                     [&](std::string_view r) { return text::EqualFoldASCII(r, name); });
}

void AppendHeaders(std::string& out, const HeaderMap& header,
                   std::span<const std::string_view> redacted) {
  for (const auto& [name, values] : header) {
    const bool hide = Redacted(name, redacted);
    // One line per value, so a redacted header still shows how many values it has.
    for (const auto& v : values) out += name + ": " + (hide ? "<redacted>" : v) + "\r\n";
  }
}

}  // namespace

errors::Result<std::string> DumpRequest(HTTPRequest& req, bool withBody,
                                        std::span<const std::string_view> redacted) {
  // The request line always says HTTP/1.1, whatever `proto` holds.
  std::string out = req.method + " " + req.url.RequestURI() + " HTTP/1.1\r\n";
  out += "Host: " + (req.host.empty() ? req.url.host : req.host) + "\r\n";
  AppendHeaders(out, req.header, redacted);
  // A Content-Length line is added only for a positive length the headers do not already give.
  if (req.contentLength > 0 && !req.header.Has("Content-Length")) {
    out += "Content-Length: " + std::to_string(req.contentLength) + "\r\n";
  }
  out += "\r\n";
  // Reading consumes the body stream; if the read fails, nothing is returned but the error.
  if (withBody && req.body && req.body != NoBody()) {
    auto body = ReadAll(*req.body);
    if (body.err) return {{}, body.err};
    out += body.value;
  }
  return {std::move(out), {}};
}

errors::Result<std::string> DumpResponseHead(const HTTPResponse& resp,
                                             std::span<const std::string_view> redacted) {
  std::string status = resp.status;
  // An empty status is built from the code: 404 gives "404 Not Found", while 599 gives "599 " with
  // nothing after the space.
  if (status.empty()) status = std::to_string(resp.statusCode) + " " + StatusText(resp.statusCode);
  std::string out =
      (resp.proto.empty() ? std::string("HTTP/1.1") : resp.proto) + " " + status + "\r\n";
  AppendHeaders(out, resp.header, redacted);
  // -1 (unknown) writes no line; 0 writes "Content-Length: 0".
  if (resp.contentLength >= 0 && !resp.header.Has("Content-Length")) {
    out += "Content-Length: " + std::to_string(resp.contentLength) + "\r\n";
  }
  out += "\r\n";
  return {std::move(out), {}};
}

}  // namespace commons::http
