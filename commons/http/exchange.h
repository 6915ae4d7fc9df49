#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "commons/http/http.h"
#include "commons/sync/signal.h"

// One exchange on the calling thread's connections, by the direct loopback
// path or the transfer library, with one account of how it failed. Client
// and the transport are front ends over it that only differ in the shape of
// their requests, answers and errors.
namespace commons::http::exchange {

struct Options {
  std::chrono::milliseconds timeout{0};  // zero: none
  std::string_view caFile{};
  std::string_view caPem{};  // wins over caFile
  bool directLoopback = true;
  // Asks for gzip and decodes it (the transfer library only: the direct
  // path asks for no encoding).
  bool gzip = false;
  size_t maxBody = kDefaultMaxBody;
  const sync::Signal* cancel = nullptr;
};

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

struct Outcome {
  Response response;  // on a read failure: what arrived
  std::string proto = "HTTP/1.1";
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

// A "Name: value" line of a response head into headers, the value without
// the blanks around it; a line without a colon is dropped.
void AddHeaderLine(std::string_view line, Headers& headers);

// "Post", "Get": the method as the errors of both front ends name it.
std::string MethodWord(std::string_view method);

Outcome Perform(const Request& request, const Options& options);

}  // namespace commons::http::exchange
