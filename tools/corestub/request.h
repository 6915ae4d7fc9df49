#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// HTTP/1.1 request framing for the stub: one request at a time out of a
// connection's input buffer, Content-Length bodies only.
namespace corestub {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;   // as on the request line
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // names and values as received, values trimmed
  std::string body;
  bool keepAlive = true;

  // First header of that name, compared without regard to case.
  const std::string* Header(std::string_view name) const;
};

struct Limits {
  size_t maxHeaderBytes = 64 * 1024;
  size_t maxBodyBytes = 64 * 1024 * 1024;
};

enum class ParseStatus {
  kIncomplete,       // need more bytes
  kDone,             // one request taken out of the buffer
  kBad,              // 400: the connection cannot go on
  kHeadersTooLarge,  // 431
  kBodyTooLarge,     // 413
  kUnsupported,      // 501: a transfer coding
};

struct ParseResult {
  ParseStatus status = ParseStatus::kIncomplete;
  size_t consumed = 0;  // bytes of the buffer that made the request
};

// Looks for one complete request at the start of `in`. `scanFrom` remembers
// how far a previous call searched for the end of the header block, so a
// request that arrives in many pieces is not rescanned from the start.
ParseResult ParseRequest(std::string_view in, const Limits& limits, size_t& scanFrom, Request& out);


}  // namespace corestub
