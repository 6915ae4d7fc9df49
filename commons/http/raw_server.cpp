#include "commons/http/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "commons/text/strings.h"

namespace commons::http {

// Owned through tls_, so the context is freed with the server.
struct RawServer::TlsContext {
  SSL_CTX* ctx = nullptr;
  ~TlsContext() { SSL_CTX_free(ctx); }
};

// One accepted connection, plain or TLS.
class RawServer::Conn {
 public:
  // Owns the socket and the SSL object; the destructor frees the SSL before closing the socket.
  explicit Conn(int fd) : fd_(fd) {}
  ~Conn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    Close();
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int fd() const { return fd_; }

  bool Handshake(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    // Even on failure ssl_ stays set and is freed by the destructor. The error queue is cleared so
    // later OpenSSL calls on this thread see no stale errors.
    const bool ok = ssl_ != nullptr && SSL_set_fd(ssl_, fd_) == 1 && SSL_accept(ssl_) == 1;
    ERR_clear_error();
    return ok;
  }

  // Bytes read, 0 at the end, negative on failure.
  ssize_t Recv(char* buf, size_t n) {
    // Plain reads return recv's result, 0 at an orderly end. TLS reads turn both 0 and failure
    // into -1, and callers treat every result up to 0 alike.
    if (ssl_ == nullptr) return ::recv(fd_, buf, n, 0);
    const int got = SSL_read(ssl_, buf, static_cast<int>(n));
    ERR_clear_error();
    return got > 0 ? got : -1;
  }

  ssize_t Send(const char* data, size_t n) {
    // MSG_NOSIGNAL keeps plain sends from raising SIGPIPE; TLS writes rely on Serve blocking that
    // signal.
    if (ssl_ == nullptr) return ::send(fd_, data, n, MSG_NOSIGNAL);
    const int sent = SSL_write(ssl_, data, static_cast<int>(n));
    ERR_clear_error();
    return sent > 0 ? sent : -1;
  }

  bool SendAll(std::string_view data) {
    // Partial sends are continued; the first failure drops the rest and returns false.
    while (!data.empty()) {
      const ssize_t n = Send(data.data(), data.size());
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Ends the TLS session, then the sending side of the connection.
  void ShutdownSending() {
    if (ssl_ != nullptr) {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    ::shutdown(fd_, SHUT_WR);
  }

  void Close() {
    // Marks the socket closed, so a second call, or the destructor's, closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
};

// The first header matching case-insensitively wins; an absent header reads the same as an empty
// one.
std::string RawServer::Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

RawServer::RawServer(std::vector<Reply> replies, std::function<void()> beforeReply)
    : RawServer(Script([replies = std::move(replies), beforeReply = std::move(beforeReply),
                        next = size_t{0}](const Request&) mutable -> std::optional<Reply> {
        // beforeReply runs for every request, including those past the end of the list. The
        // counter lives in the script, so replies follow on across connections. After the list
        // runs out, nullopt ends each connection.
        if (beforeReply) beforeReply();
        if (next >= replies.size()) return std::nullopt;
        return replies[next++];
      })) {}

RawServer::RawServer(Script script, std::optional<Tls> tls) : script_(std::move(script)) {
  if (tls) {
    tls_ = std::make_unique<TlsContext>();
    // TLS is set up before the socket exists, so a failure throws with nothing to close.
    tls_->ctx = SSL_CTX_new(TLS_server_method());
    if (tls_->ctx == nullptr ||
        SSL_CTX_use_certificate_chain_file(tls_->ctx, tls->certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx, tls->keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      throw std::runtime_error("raw server: cannot load " + tls->certFile + " and " + tls->keyFile);
    }
  }
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // The zeroed sin_port asks for any free port, which getsockname then reads back.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
      ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("raw server: cannot listen on loopback");
  }
  port_ = ntohs(sa.sin_port);
  // Started last, so Serve sees port_ and tls_ already set.
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  ::shutdown(fd_, SHUT_RDWR);
  {
    // The client may keep its connection open: the server stops waiting on it.
    sync::MutexLock lock(mu_);
    // A connection accepted after this is shut at once in Serve.
    stopping_ = true;
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  // Only after the join does the thread stop touching the sockets, so close and clearing stalled_
  // come after it; clearing stalled_ destroys and closes the stalled connections.
  thread_.join();
  ::close(fd_);
  sync::MutexLock lock(mu_);
  stalled_.clear();
}

std::string RawServer::Url(const std::string& path) const {
  // The scheme follows whether TLS was configured; `path` is appended as given.
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<std::string> RawServer::Targets() const {
  sync::MutexLock lock(mu_);
  std::vector<std::string> targets;
  for (const Request& r : seen_) targets.push_back(r.target);
  return targets;
}

std::vector<RawServer::Request> RawServer::Requests() const {
  sync::MutexLock lock(mu_);
  return seen_;
}

bool RawServer::WaitForTarget(const std::string& target, std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(mu_);
  // Requests seen before the call count too; false after the timeout.
  return lock.WaitFor(changed_, timeout, [&]() REQUIRES(mu_) {
    return std::any_of(seen_.begin(), seen_.end(),
                       [&](const Request& r) { return r.target == target; });
  });
}

bool RawServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(mu_);
  return lock.WaitFor(changed_, timeout, [&]() REQUIRES(mu_) { return seen_.size() >= n; });
}

bool RawServer::WaitForClosed(int n, std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(mu_);
  // Counts connections ended through CloseClient, including failed handshakes but not stalled
  // ones.
  return lock.WaitFor(changed_, timeout, [&] { return closed_ >= n; });
}

void RawServer::Changed() {
  // Taken so that a waiter between its check and its wait cannot miss this.
  { sync::MutexLock lock(mu_); }
  changed_.notify_all();
}

void RawServer::Serve() {
  // A client that leaves while TLS writes to it must fail the write, not end
  // the test with SIGPIPE; the signal of a failed write goes to this thread.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  for (;;) {
    // Fails once the destructor shuts the listening socket, ending the thread.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Conn>(fd);
    {
      sync::MutexLock lock(mu_);
      // Covers a connection accepted while the destructor runs, so its reads end at once.
      if (stopping_) ::shutdown(fd, SHUT_RDWR);
      client_ = fd;
    }
    ++connections_;
    if (tls_ && !c->Handshake(tls_->ctx)) {
      CloseClient(*c, false);
      continue;
    }
    // Kept across requests on one connection, so bytes of a next request read along with this one
    // are parsed next.
    std::string in;
    Request request;
    bool graceful = true;
    bool stalled = false;
    for (;;) {
      if (!ReadRequest(*c, in, request)) break;
      ++requests_;
      {
        sync::MutexLock lock(mu_);
        seen_.push_back(request);
      }
      Changed();
      // Runs on this thread without mu_ held.
      const std::optional<Reply> reply = script_(request);
      if (!reply) break;
      // A stall sends nothing and keeps the connection open until destruction, while the server
      // goes on to accept others.
      if (reply->stall) {
        stalled = true;
        break;
      }
      (void)c->SendAll(reply->bytes);
      if (!reply->repeat.empty()) {
        Repeat(*c, *reply);
        // After a repeat the connection closes without waiting for the client.
        graceful = false;
        break;
      }
      if (reply->close) break;
    }
    if (stalled) {
      sync::MutexLock lock(mu_);
      // Cleared so the destructor does not shut the stalled socket.
      client_ = -1;
      stalled_.push_back(std::move(c));
      continue;
    }
    CloseClient(*c, graceful);
  }
}

void RawServer::Repeat(Conn& c, const Reply& reply) {
  // Each round sends from the start of the pattern, cut so the count stops at repeatUpTo: "ab" up
  // to 5 sends 2, 2, then 1 byte. The first failed send ends it.
  for (size_t sent = 0; sent < reply.repeatUpTo;) {
    const size_t n = std::min(reply.repeat.size(), reply.repeatUpTo - sent);
    const ssize_t out = c.Send(reply.repeat.data(), n);
    if (out <= 0) return;
    sent += static_cast<size_t>(out);
  }
}

void RawServer::CloseClient(Conn& c, bool graceful) {
  if (graceful) {
    // The close is announced and then waited for until the client's side
    // has acknowledged it, at most a while: from then on its socket reads
    // the end.
    c.ShutdownSending();
    // While our FIN is unacknowledged the socket stays in FIN_WAIT1. Polling each millisecond ends
    // on leaving that state, a getsockopt failure or after ten seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
          info.tcpi_state != TCP_FIN_WAIT1 || std::chrono::steady_clock::now() > until) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  {
    sync::MutexLock lock(mu_);
    // Closed under mu_ together with clearing client_, so the destructor never shuts a socket
    // number already closed and perhaps reused.
    c.Close();
    client_ = -1;
  }
  ++closed_;
  Changed();
}

bool RawServer::ReadRequest(Conn& c, std::string& in, Request& request) {
  size_t end;
  auto fill = [&] {
    char buf[4096];
    const ssize_t n = c.Recv(buf, sizeof buf);
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  // Returns false if the peer ends before the blank line, dropping the partial request.
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  request = Request{};
  const std::string_view head(in.data(), end);
  size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const size_t sp = requestLine.find(' ');
  // "GET /x HTTP/1.1" gives method "GET" and target "/x"; a line with only one space leaves the
  // target empty.
  const size_t sp2 = sp == std::string_view::npos ? sp : requestLine.find(' ', sp + 1);
  request.method = std::string(requestLine.substr(0, sp));
  if (sp2 != std::string_view::npos)
    request.target = std::string(requestLine.substr(sp + 1, sp2 - sp - 1));
  size_t length = 0;
  // Starts from the end of the request line; a head with no headers skips this loop.
  while (lineEnd != std::string_view::npos) {
    const size_t next = head.find("\r\n", lineEnd + 2);
    const std::string_view line =
        head.substr(lineEnd + 2, next == std::string_view::npos ? next : next - lineEnd - 2);
    lineEnd = next;
    const size_t colon = line.find(':');
    // Lines without a colon are skipped. Only leading spaces leave the value; trailing ones stay.
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    const std::string_view name = line.substr(0, colon);
    // The first nonzero Content-Length decides; a value from_chars cannot read leaves the length
    // at 0.
    if (text::EqualFoldASCII(name, "content-length") && length == 0) {
      std::from_chars(value.data(), value.data() + value.size(), length);
    }
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  // Waits for the whole body; returns false if the connection ends first.
  while (in.size() < end + 4 + length) {
    if (!fill()) return false;
  }
  request.body = in.substr(end + 4, length);
  // Only this request's bytes are removed; anything after them stays for the next call.
  in.erase(0, end + 4 + length);
  return true;
}

}  // namespace commons::http
