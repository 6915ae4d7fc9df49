#pragma once

#include <chrono>
#include <cstdint>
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
  // Appends `raw`, written as it goes on the wire, to the path, as parsing
  // the whole text would. False, and nothing changed, when that takes more
  // than appending: `raw` holds a byte a path escapes ("%", "?", "#", ...),
  // or this URL has a query, a fragment or a path of its own spelling.
  bool AppendPlainPath(std::string_view raw);
};

// Parses an absolute or relative URL. Errors read `parse "<url>": <why>`.
errors::Result<URL> ParseURL(std::string_view text);

// True for a text of HTTP token bytes only, as a header name must be.
bool IsTokenName(std::string_view name);

// Whether a comma-separated header value (Connection, Transfer-Encoding)
// lists `token`, compared without regard to case.
bool HasToken(std::string_view value, std::string_view token);

// "content-type" -> "Content-Type"; a name with bytes outside the token set
// is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Header values by name, names in sorted order. A name is looked up
// without regard to case and kept in its canonical form, unless it was set
// with SetAsGiven. Held in one sorted array: a message has a handful of
// headers, and looking one up is a short scan, not a walk of nodes.
class HeaderMap {
 public:
  using Entry = std::pair<std::string, std::vector<std::string>>;
  using Map = std::vector<Entry>;

  // The first value, or "".
  std::string Get(std::string_view name) const;
  const std::vector<std::string>* Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Values(name) != nullptr; }
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  // As Set, but the name goes on the wire spelled as given rather than in
  // its canonical form: the IPC interface's headers go out as it names them.
  void SetAsGiven(std::string_view name, std::string value);
  void Del(std::string_view name);
  void Clear() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  Map::const_iterator begin() const { return entries_.begin(); }
  Map::const_iterator end() const { return entries_.end(); }
  const Map& All() const { return entries_; }

 private:
  Map::const_iterator Find(std::string_view name) const;
  Map::iterator Find(std::string_view name);
  void Insert(std::string key, std::string value);

  Map entries_;  // sorted by name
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
  // The most of the answer's body that this request may take, for a caller
  // that knows how large its answers can be; the transport's own limit
  // applies when it is smaller, and alone when this is zero.
  size_t maxBodyBytes = 0;
  // An error answer (status 300 and above) whose body passes the limit
  // keeps its status: it comes back with the body cut at the limit, for a
  // caller to whom such a status means the same whatever the size of its
  // body. Otherwise it fails like any answer over the limit. A body the
  // peer ends before it passes the limit is cut short, not cut: a failure.
  bool cutErrorBodies = false;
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
