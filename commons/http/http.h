#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"

// The process's HTTP/1.1 client: keep-alive connections reused per thread,
// exactly the request headers given (no defaults of the library below), the
// status line as received, loopback never through a proxy, certificates
// always verified.
namespace commons::http {

// Initialises the transfer library once and makes writes to closed sockets
// fail instead of killing the process (SIGPIPE ignored when it had its
// default action). The gateway calls it at start-up before any thread
// starts; a client calls it on first use as well.
void Init();

struct Header {
  std::string name;
  std::string value;  // may be empty: the header is still sent
};

struct Request {
  std::string method = "GET";
  std::string url{};
  std::vector<Header> headers{};
  // Not owned: must stay valid during Do. Sent with its Content-Length (0
  // when empty) for every method but GET and HEAD, and for a GET that has one.
  std::string_view body{};
};

// Response headers in the order received; names compared without regard to case.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Clear() { list_.clear(); }
  // The first value of that name, or nullptr.
  const std::string* Find(std::string_view name) const;
  // The first value, or empty when the header is absent.
  std::string Get(std::string_view name) const;
  const std::vector<Header>& All() const { return list_; }

 private:
  std::vector<Header> list_;
};

struct Response {
  int statusCode = 0;
  std::string status;  // code and reason phrase as on the status line: "404 Not Found"
  Headers headers;
  std::string body;
};

// Where a transfer failed: the request could not be made (a malformed URL
// or header; nothing was sent), no complete response head arrived (the
// request may or may not have reached the server), or the body was not read
// whole.
enum class Stage { kBuild, kSend, kRead };

class TransportError final : public errors::Detail {
 public:
  TransportError(Stage stage, std::string text) : stage_(stage), text_(std::move(text)) {}
  std::string Text() const override { return text_; }
  Stage stage() const { return stage_; }

 private:
  Stage stage_;
  std::string text_;
};

// The answer's body would pass the exchange's limit. Nothing beyond the
// limit is read: a body announced larger fails before any of it is.
class BodyTooLargeError final : public errors::Detail {
 public:
  explicit BodyTooLargeError(size_t limit) : limit_(limit) {}
  std::string Text() const override {
    return "response body larger than " + std::to_string(limit_) + " bytes";
  }
  size_t Limit() const { return limit_; }

 private:
  size_t limit_;
};

// Bodies are held in memory whole: one larger than this fails its exchange
// unless the caller sets a limit of its own.
inline constexpr size_t kDefaultMaxBody = size_t{64} << 20;

// True for an error of reading a response body, a body over its limit
// included (the status and headers of that response are valid).
bool IsReadError(const errors::Error& err);
// True for a request that could not be made.
bool IsBuildError(const errors::Error& err);

// True for "localhost" names and loopback address literals (127.0.0.0/8, ::1).
bool IsLoopbackHost(std::string_view host);

struct ClientOptions {
  // Limit of one whole exchange; zero means none.
  std::chrono::milliseconds timeout{0};
  // Largest response body taken.
  size_t maxBody = kDefaultMaxBody;
  // PEM bundle of trusted roots for https; empty means the system's.
  std::string caFile{};
  // Plain HTTP to loopback address literals goes straight over the thread's
  // own socket instead of through the general transfer library; same
  // requests on the wire, same answers and errors, a fraction of the cost.
  bool directLoopback = true;
};

// Safe to call from any number of threads at once: every thread keeps its own
// transfer handle and with it a pool of open connections.
class Client {
 public:
  explicit Client(ClientOptions options = {}) : options_(std::move(options)) {}

  // On a send error the response is empty; on a read error it carries the
  // status, the headers and the part of the body that arrived.
  errors::Result<Response> Do(const Request& request) const;

 private:
  ClientOptions options_;
};

// Work the calling thread must do soon, but not before its next request:
// the direct loopback path runs it as soon as that request is written, so it
// overlaps the server's turn instead of adding to the round trip; work no
// request took runs when the scope ends. The work must not throw.
class WhileAwaitingAnswer {
 public:
  explicit WhileAwaitingAnswer(std::function<void()> work);
  ~WhileAwaitingAnswer();
  WhileAwaitingAnswer(const WhileAwaitingAnswer&) = delete;
  WhileAwaitingAnswer& operator=(const WhileAwaitingAnswer&) = delete;

  // Runs the calling thread's innermost waiting work, if any: for transports,
  // once a request is written.
  static void RunNow();

 private:
  std::function<void()> work_;
  WhileAwaitingAnswer* outer_;
};

// The process-wide client without a time limit.
const Client& DefaultClient();

}  // namespace commons::http
