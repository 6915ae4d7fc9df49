#include "commons/http/direct.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <map>
#include <utility>

#include "commons/files/fd.h"
#include "commons/text/strings.h"

namespace commons::http::direct {
namespace {

using Clock = std::chrono::steady_clock;

// A response head (status line and headers, interim heads included) or
// trailer section longer than this is refused: the reader would otherwise
// buffer whatever a broken server sends.
constexpr size_t kMaxHead = 256 * 1024;
// A chunk-size line, extensions included.
constexpr size_t kMaxChunkLine = 4096;

using files::Fd;

// The calling thread's open connections, one per origin.
class Connections {
 public:
  Fd Take(const std::string& origin) {
    auto it = fds_.find(origin);
    if (it == fds_.end()) return Fd();
    Fd fd = std::move(it->second);
    fds_.erase(it);
    return fd;
  }
  void Keep(const std::string& origin, Fd fd) { fds_[origin] = std::move(fd); }

 private:
  std::map<std::string, Fd> fds_;
};

// Whether a kept connection can carry a request: the server has neither
// closed it nor sent anything unasked while it sat idle. One non-blocking
// peek, so reuse stays cheap.
bool Idle(int fd) {
  for (;;) {
    char c;
    const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

Connections& ThreadConnections() {
  thread_local Connections connections;
  return connections;
}

using exchange::Failure;
using exchange::Stage;

// How often a wait looks at the cancel signal.
constexpr int kCancelPollMs = 20;

struct Deadline {
  std::chrono::milliseconds limit;
  Clock::time_point end;
  const sync::Signal* cancel;
  bool none() const { return limit.count() <= 0; }
  // Milliseconds left for poll, at least 0; 0 only once the end has passed.
  int left() const {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  }
};

// Waits until the socket is ready, when a time limit or a cancel signal
// applies; the failure when the limit passed or the signal was raised first.
std::optional<Failure> Ready(int fd, short events, const Deadline& d, Stage stage,
                             size_t received) {
  if (d.none() && !d.cancel) return std::nullopt;
  for (;;) {
    if (d.cancel && d.cancel->Raised()) return exchange::Canceled(false);
    int ms = d.none() ? kCancelPollMs : d.left();
    if (d.cancel) ms = std::min(ms, kCancelPollMs);
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, ms);
    if (rc > 0) return std::nullopt;
    if (rc == 0) {
      if (!d.none() && d.left() == 0) return exchange::TimedOut(stage, d.limit, received);
      continue;
    }
    if (errno != EINTR) return std::nullopt;  // the following call reports it
  }
}

Fd Connect(const Target& t, std::optional<Failure>& error) {
  sockaddr_storage sa{};
  socklen_t len;
  int family;
  if (t.address.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(t.port));
    inet_pton(AF_INET6, t.address.c_str(), &in6->sin6_addr);
    len = sizeof *in6;
    family = AF_INET6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(t.port));
    inet_pton(AF_INET, t.address.c_str(), &in->sin_addr);
    len = sizeof *in;
    family = AF_INET;
  }
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    error = exchange::NetFailure(Stage::kSend, "dial", errno,
                                 std::string("Could not create a socket: ") + std::strerror(errno));
    return fd;
  }
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    error = exchange::NetFailure(Stage::kSend, "dial", errno,
                                 "Failed to connect to " + t.address + " port " +
                                     std::to_string(t.port) + ": " + std::strerror(errno));
    fd.reset();
    return fd;
  }
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Writes all of data; on failure `written` tells how much went out before.
bool SendAll(int fd, std::string_view data, const Deadline& deadline, std::optional<Failure>& error,
             size_t& written) {
  written = 0;
  while (!data.empty()) {
    if ((error = Ready(fd, POLLOUT, deadline, Stage::kSend, 0))) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = exchange::NetFailure(Stage::kSend, "write", errno,
                                   std::string("Send failure: ") + std::strerror(errno));
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
    written += static_cast<size_t>(n);
  }
  return true;
}

std::string RequestHead(const Target& t, const std::string& method,
                        const std::vector<exchange::WireHeader>& headers, std::string_view body) {
  std::string head;
  head.reserve(256 + body.size());
  head += method;
  head += ' ';
  head += t.path;
  head += " HTTP/1.1\r\n";
  for (const auto& h : headers) {
    head += h.name;
    head += h.value.empty() ? ":" : ": ";
    head += h.value;
    head += "\r\n";
  }
  if ((method != "GET" && method != "HEAD") || !body.empty()) {
    head += "Content-Length: ";
    head += std::to_string(body.size());
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Reads the answer from one connection.
class Reader {
 public:
  Reader(int fd, const Deadline& deadline, size_t maxBody)
      : fd_(fd), deadline_(deadline), maxBody_(maxBody) {}

  // More bytes into buf_; false at the end of the stream or on an error
  // (error_ says which; empty for the end).
  bool Fill() {
    if ((error_ = Ready(fd_, POLLIN, deadline_, Stage::kSend, received_))) return false;
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buf_.append(chunk, static_cast<size_t>(n));
        received_ += static_cast<size_t>(n);
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      error_ = exchange::NetFailure(Stage::kSend, "read", errno,
                                    std::string("Recv failure: ") + std::strerror(errno));
      return false;
    }
  }

  // The bytes up to the next CRLF, without it; nullopt when the stream ends
  // first or the line would be longer than max (overlong() then says so).
  std::optional<std::string> Line(size_t max) {
    size_t from = pos_;
    for (;;) {
      const size_t eol = buf_.find("\r\n", from);
      if (eol != std::string::npos && eol - pos_ <= max) {
        std::string line = buf_.substr(pos_, eol - pos_);
        pos_ = eol + 2;
        return line;
      }
      if (eol != std::string::npos || buf_.size() - pos_ > max + 1) {
        overlong_ = true;
        return std::nullopt;
      }
      // A CR at the end may start the CRLF that the next bytes complete.
      from = buf_.size() > pos_ ? buf_.size() - 1 : pos_;
      if (!Fill()) return std::nullopt;
    }
  }

  // n bytes appended to out; false when the stream ends first or the body
  // would pass its limit. Past the limit, when the body is to be cut there,
  // the bytes up to it are read first, and the cut is the limit's only once
  // a byte beyond it has arrived: a peer that ends the body short of what
  // it announced fails the exchange, whatever the limit.
  bool Bytes(size_t n, std::string& out) {
    const size_t room = maxBody_ - std::min(maxBody_, out.size());
    const bool pastLimit = n > room;
    if (pastLimit && !cutAtLimit_) {
      tooLarge_ = true;
      return false;
    }
    const size_t take = pastLimit ? room : n;
    while (buf_.size() - pos_ < (pastLimit ? room + 1 : n)) {
      if (!Fill()) {
        out.append(buf_, pos_, std::string::npos);
        pos_ = buf_.size();
        return false;
      }
    }
    out.append(buf_, pos_, take);
    pos_ += take;
    if (pastLimit) tooLarge_ = true;
    return !pastLimit;
  }

  // Everything up to the end of the stream appended to out, at most up to
  // the body's limit.
  void Rest(std::string& out) {
    do {
      const size_t room = maxBody_ - std::min(maxBody_, out.size());
      if (buf_.size() - pos_ > room) {
        out.append(buf_, pos_, room);
        tooLarge_ = true;
        return;
      }
      out.append(buf_, pos_, std::string::npos);
      // Nothing is read after the rest: the buffer need not keep it twice.
      buf_.clear();
      pos_ = 0;
    } while (Fill());
  }

  void CutAtLimit() { cutAtLimit_ = true; }
  size_t received() const { return received_; }
  bool leftover() const { return pos_ < buf_.size(); }
  bool overlong() const { return overlong_; }
  // Why the stream ended: nothing for its end, the limit, a socket failure.
  std::optional<Failure> Ended(Stage stage, const char* eof) const {
    if (tooLarge_) {
      return exchange::TooLarge(stage, maxBody_);
    }
    if (!error_) return exchange::NetFailure(stage, "read", 0, eof);
    Failure f = *error_;
    f.stage = stage;
    return f;
  }
  bool failed() const { return error_ || tooLarge_; }

 private:
  int fd_;
  const Deadline& deadline_;
  size_t maxBody_;
  std::string buf_;
  size_t pos_ = 0;
  size_t received_ = 0;
  bool overlong_ = false;
  bool tooLarge_ = false;
  bool cutAtLimit_ = false;
  std::optional<Failure> error_;
};

bool ParseStatusLine(const std::string& line, HTTPResponse& out, bool& http10) {
  if (!line.starts_with("HTTP/1.")) return false;
  http10 = line.starts_with("HTTP/1.0");
  const size_t sp = line.find(' ');
  if (sp == std::string::npos) return false;
  out.proto = line.substr(0, sp);
  std::string_view status = std::string_view(line).substr(sp + 1);
  while (status.starts_with(' ')) status.remove_prefix(1);
  // Three digits, and no sign.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (status.size() < 3 || !std::all_of(status.begin(), status.begin() + 3, digit)) return false;
  out.status = std::string(status);
  out.statusCode = (status[0] - '0') * 100 + (status[1] - '0') * 10 + (status[2] - '0');
  return true;
}

std::string HeadTooLong() {
  return "Response head larger than " + std::to_string(kMaxHead) + " bytes";
}

struct Attempt {
  Reply reply;
  bool unsent = false;  // the peer had closed before a single byte went out
};

// The first value of a header, or nullptr.
const std::string* First(const HeaderMap& h, std::string_view name) {
  const std::vector<std::string>* values = h.Values(name);
  return values && !values->empty() ? &values->front() : nullptr;
}

Reply ReadReplyOn(int fd, const std::string& method, const Deadline& deadline,
                  const exchange::Limits& limits) {
  Reply a;
  Outcome& o = a.outcome;
  auto failWith = [&](std::optional<Failure> f) {
    o.failed = std::move(f);
    return a;
  };
  auto fail = [&](Stage stage, std::string detail) {
    return failWith(exchange::Other(stage, std::move(detail)));
  };
  Reader in(fd, deadline, limits.maxBody);
  bool http10 = false;
  size_t headLeft = kMaxHead;
  auto headLine = [&]() -> std::optional<std::string> {
    std::optional<std::string> line = in.Line(headLeft);
    if (line) headLeft -= std::min(headLeft, line->size() + 2);
    return line;
  };
  // Interim 1xx heads are skipped; the final head decides.
  for (;;) {
    std::optional<std::string> status = headLine();
    if (!status) {
      if (in.overlong()) return fail(Stage::kSend, HeadTooLong());
      return failWith(in.Ended(Stage::kSend,
                               in.received() == 0 ? "Empty reply from server" : "unexpected EOF"));
    }
    o.response = HTTPResponse{};
    if (!ParseStatusLine(*status, o.response, http10))
      return fail(Stage::kSend, "Unsupported HTTP version in response");
    for (;;) {
      std::optional<std::string> line = headLine();
      if (!line && in.overlong()) return fail(Stage::kSend, HeadTooLong());
      if (!line) return failWith(in.Ended(Stage::kSend, "unexpected EOF"));
      if (line->empty()) break;
      exchange::AddHeaderLine(*line, o.response.header);
    }
    if (o.response.statusCode >= 100 && o.response.statusCode < 200 && o.response.statusCode != 101)
      continue;
    break;
  }

  const HeaderMap& h = o.response.header;
  const std::string connection = h.Get("Connection");
  bool keep = http10 ? HasToken(connection, "keep-alive") : !HasToken(connection, "close");
  const int code = o.response.statusCode;
  const bool cut = limits.CutsBodyOf(code);
  if (cut) in.CutAtLimit();
  if (method == "HEAD" || code == 204 || code == 304) {
    a.keep = keep && !in.leftover();
    return a;
  }
  if (const std::string* te = First(h, "Transfer-Encoding"); te && HasToken(*te, "chunked")) {
    for (;;) {
      std::optional<std::string> sizeLine = in.Line(kMaxChunkLine);
      if (!sizeLine && in.overlong()) return fail(Stage::kRead, "chunk size line too long");
      if (!sizeLine) return failWith(in.Ended(Stage::kRead, "unexpected EOF"));
      size_t size = 0;
      const auto [end, ec] =
          std::from_chars(sizeLine->data(), sizeLine->data() + sizeLine->size(), size, 16);
      if (ec != std::errc() || end == sizeLine->data())
        return fail(Stage::kRead, "invalid chunk size");
      if (size == 0) break;
      if (!in.Bytes(size, o.body)) return failWith(in.Ended(Stage::kRead, "unexpected EOF"));
      if (!in.Line(0)) {
        if (in.overlong()) return fail(Stage::kRead, "chunk longer than its size");
        return failWith(in.Ended(Stage::kRead, "unexpected EOF"));
      }
    }
    // Trailers end with an empty line.
    size_t trailersLeft = kMaxHead;
    for (;;) {
      std::optional<std::string> trailer = in.Line(trailersLeft);
      if (!trailer && in.overlong())
        return fail(Stage::kRead, "trailers larger than " + std::to_string(kMaxHead) + " bytes");
      if (!trailer) return failWith(in.Ended(Stage::kRead, "unexpected EOF"));
      trailersLeft -= std::min(trailersLeft, trailer->size() + 2);
      if (trailer->empty()) break;
    }
  } else if (const std::string* cl = First(h, "Content-Length")) {
    size_t length = 0;
    auto [end, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
    if (ec == std::errc::result_out_of_range && cut) {
      // Too large to count is past any limit: the body is read up to it.
      length = std::numeric_limits<size_t>::max();
      ec = std::errc();
    }
    if (ec == std::errc::result_out_of_range)
      return failWith(exchange::TooLarge(Stage::kRead, limits.maxBody));
    if (ec != std::errc() || end != cl->data() + cl->size())
      return fail(Stage::kRead, "invalid Content-Length");
    if (!in.Bytes(length, o.body)) return failWith(in.Ended(Stage::kRead, "unexpected EOF"));
  } else {
    in.Rest(o.body);
    if (in.failed()) return failWith(in.Ended(Stage::kRead, "unexpected EOF"));
    keep = false;
  }
  a.keep = keep && !in.leftover();
  return a;
}

Attempt ExchangeOn(int fd, const Target& t, const std::string& method,
                   const std::vector<exchange::WireHeader>& headers, std::string_view body,
                   const Deadline& deadline, const exchange::Limits& limits) {
  Attempt a;
  std::optional<Failure> error;
  std::string message = RequestHead(t, method, headers, body);
  message.append(body);
  size_t written = 0;
  if (!SendAll(fd, message, deadline, error, written)) {
    // Only a write the peer refused outright (closed, reset) leaves the
    // request unsent; a timed-out one may have reached it.
    a.unsent = written == 0 && error && error->kind == Failure::Kind::kNet &&
               (error->sysErrno == EPIPE || error->sysErrno == ECONNRESET);
    a.reply.outcome.failed = std::move(error);
    return a;
  }

  // From here on the server may have acted on the request: whatever fails
  // is the caller's to know, never a reason to send it again.
  WhileAwaitingAnswer::RunNow();
  a.reply = ReadReplyOn(fd, method, deadline, limits);
  return a;
}

}  // namespace

Reply ReadReply(int fd, const std::string& method, size_t maxBody, bool cutErrorBodies) {
  const Deadline none{std::chrono::milliseconds(0), Clock::now(), nullptr};
  return ReadReplyOn(fd, method, none, {.maxBody = maxBody, .cutErrorBodies = cutErrorBodies});
}

std::optional<Target> ParseTarget(const URL& url) {
  if (url.scheme != "http" || !url.opaque.empty() || !url.user.empty()) return std::nullopt;
  Target t;
  t.path = url.RequestURI();
  for (char c : t.path) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return std::nullopt;
  }
  const std::string_view authority = url.host;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const std::string hostText(host);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, hostText.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
  } else if (inet_pton(AF_INET6, hostText.c_str(), &v6) == 1) {
    if (!IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!port.empty()) {
    int p = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
    if (ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535)
      return std::nullopt;
    t.port = p;
  }
  t.origin = "http://" + url.host;
  t.address = hostText;
  return t;
}

Outcome Exchange(const Target& target, const std::string& method,
                 const std::vector<exchange::WireHeader>& headers, std::string_view body,
                 const exchange::Limits& limits, const sync::Signal* cancel) {
  if (cancel && cancel->Raised()) {
    return exchange::Failed(exchange::Canceled(true));
  }
  const Deadline deadline{limits.timeout, Clock::now() + limits.timeout, cancel};
  Connections& pool = ThreadConnections();
  Fd fd = pool.Take(target.origin);
  // A server may close a kept connection at any time; one it closed before
  // we write is replaced here, where nothing of the request has gone out.
  if (fd && !Idle(fd.get())) fd.reset();
  bool reused = static_cast<bool>(fd);
  for (;;) {
    if (!fd) {
      std::optional<Failure> error;
      fd = Connect(target, error);
      if (!fd) return exchange::Failed(std::move(*error));
    }
    Attempt a = ExchangeOn(fd.get(), target, method, headers, body, deadline, limits);
    if (a.reply.keep) {
      pool.Keep(target.origin, std::move(fd));
    } else {
      fd.reset();
    }
    // Sent again only when the kept connection took not one byte of it.
    if (!(a.unsent && reused)) return std::move(a.reply.outcome);
    reused = false;
  }
}

}  // namespace commons::http::direct
