#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "commons/errors/errors.h"
#include "commons/http/http.h"
#include "commons/http/message.h"

// The exchange of one HTTPRequest behind a replaceable transport, and the
// client that follows redirects on top of it: the one way the process
// speaks HTTP, for the IPC client as for the cloud client layer. Tests put
// a scripted transport under either; everything above the seam stays real.
namespace commons::http {

// Bodies are held in memory whole: one larger than this fails its exchange
// unless the transport was given a limit of its own.
inline constexpr size_t kDefaultMaxBody = size_t{64} << 20;

// A cause that can tell whether trying again may help.
class Temporary {
 public:
  virtual ~Temporary() = default;
  virtual bool IsTemporary() const = 0;
};

// A failed network operation ("dial", "read", "write") with the system's
// error number when it gave one (ECONNRESET, ECONNREFUSED, ...).
class NetError final : public errors::Detail, public Temporary {
 public:
  NetError(std::string op, int sysErrno, std::string text, bool temporary)
      : op_(std::move(op)), errno_(sysErrno), text_(std::move(text)), temporary_(temporary) {}
  std::string Text() const override { return text_; }
  bool IsTemporary() const override { return temporary_; }
  const std::string& Op() const { return op_; }
  int SysErrno() const { return errno_; }

 private:
  std::string op_;
  int errno_;
  std::string text_;
  bool temporary_;
};

// The exchange was abandoned because the request's cancel signal was raised,
// in flight or before a connection was had.
class CanceledError final : public errors::Detail {
 public:
  explicit CanceledError(bool waitingForConnection) : waiting_(waitingForConnection) {}
  std::string Text() const override {
    return waiting_ ? "request canceled while waiting for connection" : "request canceled";
  }
  bool WaitingForConnection() const { return waiting_; }

 private:
  bool waiting_;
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

// The request could not be made (a header that would split it, a URL the
// transfer library refuses): nothing of it was sent.
class InvalidRequestError final : public errors::Message {
 public:
  using Message::Message;
};

// A redirect answer without a Location header, which cannot be followed.
class MissingLocationError final : public errors::Detail {
 public:
  explicit MissingLocationError(int statusCode) : statusCode_(statusCode) {}
  std::string Text() const override {
    return std::to_string(statusCode_) + " response missing Location header";
  }
  int StatusCode() const { return statusCode_; }

 private:
  int statusCode_;
};

// What a client's send reports: the operation ("Post", "Get", ...), the URL
// and the inner failure. Text: `Post "http://host/": <inner>`.
class URLError final : public errors::Detail, public Temporary {
 public:
  URLError(std::string op, std::string url, errors::Error inner)
      : op_(std::move(op)), url_(std::move(url)), inner_(std::move(inner)) {}
  std::string Text() const override { return op_ + " \"" + url_ + "\": " + inner_.Text(); }
  bool IsTemporary() const override;
  const std::string& Op() const { return op_; }
  const std::string& URL() const { return url_; }
  const errors::Error& Inner() const { return inner_; }

 private:
  std::string op_;
  std::string url_;
  errors::Error inner_;
};

// Sends one request and reads the response head; never follows a redirect.
// The response body is read by the caller: a body that did not arrive whole
// is a CutBody, whose reads fail where it ended.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual errors::Result<std::shared_ptr<HTTPResponse>> RoundTrip(HTTPRequest& req) = 0;
};

struct TransportOptions {
  // PEM bundle of trusted roots for https; empty means the system's.
  std::string caFile{};
  // PEM text of trusted roots, used instead of caFile when not empty.
  std::string caPem{};
  // Bodies are held in memory: a larger one fails the exchange instead of
  // exhausting it.
  size_t maxBodyBytes = kDefaultMaxBody;
  // Plain HTTP to loopback address literals goes straight over the thread's
  // own socket instead of through the general transfer library: same
  // requests on the wire, same answers and errors, a fraction of the cost;
  // such requests ask for no content encoding.
  bool directLoopback = true;
  // A request that names no encoding of its own asks the transfer library
  // for gzip, decoded on the way in. Off, exactly the headers given go out,
  // whichever path the request takes.
  bool askForGzip = true;

  bool operator==(const TransportOptions&) const = default;
};

// The transport of the process: keep-alive connections per thread (the
// transfer library's, or the direct path's to loopback), exactly the
// request headers given (no defaults of the library below), the status line
// as received, certificates always verified, loopback never through a
// proxy, gzip asked for and decoded when the caller did not ask for an
// encoding itself (unless askForGzip is off), the cancel signal watched while the exchange runs. A
// request is never sent twice: once any of it may have reached the server, a failure is the
// caller's.
std::shared_ptr<Transport> NewTransport(TransportOptions options = {});
// The process-wide transport with the system's roots.
const std::shared_ptr<Transport>& DefaultTransport();
// The options a transport made by NewTransport was made with; none for a
// transport of any other kind.
std::optional<TransportOptions> StandardTransportOptions(const Transport& t);

// Follows redirects (301, 302, 303, 307, 308) up to maxRedirects times, to
// http and https only. Credentials (Authorization, X-Uvq-Security-Token,
// cookies) go only where they were given: a redirect to another scheme, host
// or port drops them. Errors are URLError values.
class HTTPClient {
 public:
  explicit HTTPClient(std::shared_ptr<Transport> transport = nullptr)
      : transport_(std::move(transport)) {}

  errors::Result<std::shared_ptr<HTTPResponse>> Do(HTTPRequest& req);
  // The exchange without redirects, with the same error values as Do.
  errors::Result<std::shared_ptr<HTTPResponse>> RoundTrip(HTTPRequest& req);
  // The transport of this client, or the default one when none was given.
  const std::shared_ptr<Transport>& transport() const;
  // Only while no other thread sends through this client.
  void setTransport(std::shared_ptr<Transport> transport) { transport_ = std::move(transport); }

  int maxRedirects = 10;
  // Limit of each Do or RoundTrip, the redirects it follows and the whole
  // body included; zero means none. Its expiry is a temporary NetError.
  std::chrono::milliseconds timeout{0};
  // A response whose body was cut short (the connection failed, the body
  // passed its limit) fails the call with that reason, as the cloud client
  // layer expects. Off, it is returned with its status and headers, and
  // reading its body gives what arrived and then the reason.
  bool wholeBodiesOnly = true;

 private:
  std::shared_ptr<Transport> transport_;
};

// The process-wide client over the default transport, without time limit.
// Shared by everyone: never change its settings.
const std::shared_ptr<HTTPClient>& DefaultHTTPClient();

}  // namespace commons::http
