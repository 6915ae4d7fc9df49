/*
 * Frames HTTP requests from a connection buffer. ParseRequest finds the blank line that ends the
 * header block, parses the request line and headers, takes the body length from Content-Length,
 * and reports how many bytes the request used. The caller drops those bytes and calls again. An
 * incomplete request returns kIncomplete and leaves scanFrom set so the next call resumes its
 * search; malformed, oversized or transfer-coded requests get error statuses.
 */
#include "tools/corestub/request.h"

#include <charconv>

#include "commons/http/message.h"
#include "commons/text/strings.h"

namespace corestub {
namespace {

constexpr std::string_view kCRLF = "\r\n";

bool ParseRequestLine(std::string_view line, Request& out) {
  const size_t sp1 = line.find(' ');
  // Rejects a missing or leading space, and an empty target such as "GET  HTTP/1.1". Everything
  // after the second space must be exactly the version, so a third space fails.
  if (sp1 == std::string_view::npos || sp1 == 0) return false;
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return false;
  std::string_view method = line.substr(0, sp1);
  if (!commons::http::IsTokenName(method)) return false;
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return false;
  out.method = method;
  out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  out.version = version;
  return true;
}

bool ParseHeaderLine(std::string_view line, Request& out) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view name = line.substr(0, colon);
  if (!commons::http::IsTokenName(name)) return false;
  // The name is kept as received; only blanks around the value are trimmed.
  out.headers.emplace_back(std::string(name), std::string(commons::text::Trim(
                                                  line.substr(colon + 1), commons::text::kBlanks)));
  return true;
}

// Every Content-Length must be the same plain decimal number.
bool BodyLength(const Request& r, size_t& length) {
  bool seen = false;
  for (const auto& [name, value] : r.headers) {
    if (!commons::text::EqualFoldASCII(name, "Content-Length")) continue;
    size_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // A sign or trailing text such as "+5" or "5x" fails. Two headers "5" and "5" pass, but "5"
    // and "6" do not.
    if (ec != std::errc() || end != value.data() + value.size() || value.empty()) return false;
    if (seen && v != length) return false;
    length = v;
    seen = true;
  }
  if (!seen) length = 0;
  return true;
}

bool KeepAlive(const Request& r) {
  const std::string* conn = r.Header("Connection");
  // HTTP/1.0 closes unless keep-alive is asked for; HTTP/1.1 stays open unless close is asked for.
  if (r.version == "HTTP/1.0") return conn && commons::http::HasToken(*conn, "keep-alive");
  return !(conn && commons::http::HasToken(*conn, "close"));
}

}  // namespace


const std::string* Request::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (commons::text::EqualFoldASCII(n, name)) return &v;
  }
  return nullptr;
}

ParseResult ParseRequest(std::string_view in, const Limits& limits, size_t& scanFrom,
                         Request& out) {
  // Backs up three bytes because the terminator may straddle the old end: a buffer ending in
  // "\r\n\r" that then gets "\n" must be searched again from that first "\r".
  const size_t from = scanFrom > 3 ? scanFrom - 3 : 0;
  const size_t end = in.find("\r\n\r\n", from);
  if (end == std::string_view::npos) {
    scanFrom = in.size();
    // With no end of headers found yet, the whole buffer counts toward the header limit.
    if (in.size() > limits.maxHeaderBytes) return {ParseStatus::kHeadersTooLarge, 0};
    return {};
  }
  // The limit covers the header block including its four-byte terminator.
  if (end + 4 > limits.maxHeaderBytes) return {ParseStatus::kHeadersTooLarge, 0};

  out = Request{};
  std::string_view head = in.substr(0, end);
  size_t lineEnd = head.find(kCRLF);
  if (!ParseRequestLine(head.substr(0, lineEnd), out)) return {ParseStatus::kBad, 0};
  // `head` stops before the blank line, so every line after the request line must be a header, and
  // the last one has no CRLF.
  while (lineEnd != std::string_view::npos) {
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find(kCRLF);
    if (!ParseHeaderLine(head.substr(0, lineEnd), out)) return {ParseStatus::kBad, 0};
  }
  // Any Transfer-Encoding, even with a Content-Length present, is refused before the length is
  // read.
  if (out.Header("Transfer-Encoding")) return {ParseStatus::kUnsupported, 0};
  size_t length = 0;
  if (!BodyLength(out, length)) return {ParseStatus::kBad, 0};
  if (length > limits.maxBodyBytes) return {ParseStatus::kBodyTooLarge, 0};
  const size_t total = end + 4 + length;
  // The body is still short. scanFrom is left as it was, so the next call finds the same header
  // end again and reparses the headers.
  if (in.size() < total) return {};
  out.body.assign(in.substr(end + 4, length));
  out.keepAlive = KeepAlive(out);
  // Reset because the next request starts at byte 0 once the caller drops `total` bytes.
  scanFrom = 0;
  return {ParseStatus::kDone, total};
}

}  // namespace corestub
