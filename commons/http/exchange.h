#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/http/transport.h"
#include "commons/sync/signal.h"

// One exchange of an HTTPRequest on the calling thread's connections, by the
// direct loopback path or the transfer library, with one account of how it
// failed. The transport turns it into its response and errors.
namespace commons::http::exchange {

// Where an exchange failed: the request could not be made (a malformed URL
// or header; nothing was sent), no complete response head arrived (the
// request may or may not have reached the server), or the body was not read
// whole.
enum class Stage { kBuild, kSend, kRead };

struct Failure {
  enum class Kind {
    kNet,       // a socket operation failed: op and sysErrno say which
    kCanceled,  // the cancel signal was raised
    kTooLarge,  // the body passed maxBody
    kOther,     // malformed URL, header or answer
  };
  Stage stage = Stage::kSend;
  Kind kind = Kind::kOther;
  std::string op;  // "dial", "write" or "read" for kNet
  int sysErrno = 0;
  bool temporary = false;
  bool waitingForConnection = false;  // kCanceled before a connection was had
  size_t limit = 0;                   // kTooLarge: the limit the body passed
  std::string detail;
};

// A request header as it goes on the wire.
struct WireHeader {
  std::string_view name;
  std::string_view value;
};

// What the request asks of this one exchange beyond its transport's options.
struct Limits {
  std::chrono::milliseconds timeout{0};  // zero: none
  size_t maxBody = kDefaultMaxBody;
  // An error answer's body past maxBody is read up to it, even one
  // announced larger; the exchange still fails kTooLarge, with `body`
  // holding those bytes. Past means a byte beyond the limit arrived: a body
  // that ends before that fails as ended short, whatever it announced.
  bool cutErrorBodies = false;
  // Asks for gzip and decodes it (the transfer library only: the direct
  // path asks for no encoding).
  bool gzip = false;

  // An answer of this status is read up to maxBody when its body passes it.
  bool CutsBodyOf(int status) const { return cutErrorBodies && status >= 300; }
};

struct Outcome {
  // Status, status text, protocol and headers; the body is in `body`.
  HTTPResponse response;
  std::string body;      // on a read failure: what arrived
  bool decoded = false;  // a gzip body was decoded
  std::optional<Failure> failed;
};

Failure NetFailure(Stage stage, std::string op, int sysErrno, std::string detail,
                   bool temporary = false);
// The time limit passed; trying again may help.
Failure TimedOut(Stage stage, std::chrono::milliseconds limit, size_t received);
Failure Other(Stage stage, std::string detail);
Failure Canceled(bool waitingForConnection);
Failure TooLarge(Stage stage, size_t maxBody);
Outcome Failed(Failure failure);

// A "Name: value" line of a response head into header, the value without
// the blanks around it; a line without a colon is dropped.
void AddHeaderLine(std::string_view line, HeaderMap& header);

// "Post", "Get": the method as errors name it.
std::string MethodWord(std::string_view method);

// The request with `body` (the bytes of request.body) and its headers, a
// Host header first (request.host, else the URL's), any Content-Length left
// to the exchange, which writes the length of the body it sends.
Outcome Perform(const HTTPRequest& request, std::string_view body, const TransportOptions& options,
                const Limits& limits);

}  // namespace commons::http::exchange
