#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/http/stream.h"
#include "commons/sync/signal.h"

// Requests and responses with streamed bodies, parsed URLs and header maps:
// what the cloud client's pipeline builds, signs, sends and reads.
namespace commons::http {

// A parsed URL. `path` is decoded; `rawPath` keeps the sender's encoding
// when it differs from the default one.
struct URL {
  std::string scheme;
  std::string opaque;
  std::string user;  // user information before "@", as written
  std::string host;  // host or host:port
  std::string path;
  std::string rawPath;
  bool forceQuery = false;  // "?" with nothing after it
  std::string rawQuery;
  std::string fragment;

  // The path in its encoded form.
  std::string EscapedPath() const;
  // The host without its port (and without the brackets of an IPv6 literal).
  std::string Hostname() const;
  std::string Port() const;
  // Path and query as they go on the request line ("/" when empty).
  std::string RequestURI() const;
  std::string String() const;
};

// Parses an absolute or relative URL. Errors read `parse "<url>": <why>`.
errors::Result<URL> ParseURL(std::string_view text);

// "content-type" -> "Content-Type"; a name with bytes outside the token set
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header values by canonical name, names in sorted order.
class HeaderMap {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  // The first value, or "".
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }
  const Map& All() const { return map_; }

 private:
  Map map_;
};

struct HTTPRequest {
  std::string method = "GET";
  URL url;
  std::string proto = "HTTP/1.1";
  HeaderMap header;
  // nullptr or NoBody(): nothing is sent. Read from its current position.
  std::shared_ptr<ReadCloser> body;
  int64_t contentLength = 0;
  // The Host header; url.host when empty.
  std::string host;
  // Raised: the exchange is abandoned and reported as canceled.
  std::shared_ptr<const sync::Signal> cancel;
  // Passed: the exchange is abandoned with a temporary timeout error, so
  // that trying again may help. HTTPClient sets it from its time limit.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct HTTPResponse {
  int statusCode = 0;
  std::string status;  // "200 OK"
  std::string proto = "HTTP/1.1";
  HeaderMap header;
  std::shared_ptr<ReadCloser> body;  // never nullptr in a response from a transport
  int64_t contentLength = -1;        // -1: unknown
  // The body arrived gzip-encoded and is given decoded.
  bool uncompressed = false;
};

// The standard reason phrase of a status code, "" for an unknown code.
std::string StatusText(int code);

// The request as it goes on the wire in HTTP/1.1 form: request line, Host,
// headers in name order, and with `withBody` the body, which is read (the
// caller rewinds it). Values of the headers named in `redacted` read
// "<redacted>".
errors::Result<std::string> DumpRequest(HTTPRequest& req, bool withBody,
                                        std::span<const std::string_view> redacted = {});
// The status line and headers of a response.
errors::Result<std::string> DumpResponseHead(const HTTPResponse& resp,
                                             std::span<const std::string_view> redacted = {});

}  // namespace commons::http
