/*
 * Opens TCP sockets on the loopback address for tests and moves bytes over them. Bound binds a
 * socket and reads back the port the kernel chose; UnusedPort and Listen build on it. Accept and
 * Dial give their connections send and receive timeouts through SetTimeout, so later WriteAll,
 * ReadAll and SocketReader calls on them give up after the limit. The read and write loops retry
 * calls interrupted by a signal.
 */
#include "commons/testkit/sockets.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace commons::testkit {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Port 0 lets the kernel pick a free port, and getsockname then writes the chosen one back into
// port. If socket or bind fails, the result holds no descriptor.
Fd Bound(uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr = Loopback(port);
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

// The socket closes as Bound's result goes, so the port is free again with nothing holding it.
uint16_t UnusedPort() {
  uint16_t port = 0;
  Bound(port);
  return port;
}

Fd Listen(uint16_t& port) {
  Fd fd = Bound(port);
  // A backlog of 16 pending connections.
  if (!fd || ::listen(fd.get(), 16) != 0) return Fd();
  return fd;
}

void SetTimeout(int fd, std::chrono::seconds limit) {
  // Whole seconds only. A limit of 0s gives a zero timeval, which for these options means no
  // timeout at all.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

Fd Accept(int listener, std::chrono::seconds limit) {
  // The listener's receive timeout also bounds accept4. With nobody dialing, the call fails after
  // the limit and no descriptor comes back.
  SetTimeout(listener, limit);
  Fd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  if (fd) SetTimeout(fd.get(), limit);
  return fd;
}

Fd Dial(uint16_t port, std::chrono::seconds limit) {
  // A steady clock, so a change of wall time cannot stretch or cut the retries. With a limit of 0s
  // exactly one connect is tried.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A fresh socket for each try; the one whose connect failed is closed as fd goes out of scope.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = Loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SetTimeout(fd.get(), limit);
      return fd;
    }
    if (std::chrono::steady_clock::now() >= deadline) return Fd();
    // Nothing to wait on for a port that is not open yet: try again shortly.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::pair<Fd, Fd> SocketPair() {
  int fds[2] = {-1, -1};
  // On failure both results hold no descriptor.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {Fd(fds[0]), Fd(fds[1])};
}

std::function<long(void* buffer, size_t size)> SocketReader(int fd) {
  // Returns the byte count, 0 at end of stream, or -1 with errno set.
  return [fd](void* buffer, size_t size) -> long {
    for (;;) {
      const ssize_t n = ::read(fd, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
}

bool WriteAll(int fd, std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE that
    // would end the process. Using send also means fd must be a socket.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A send of zero bytes counts as failure too, so the loop cannot spin without progress.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, std::string_view bytes) {
  return WriteAll(fd, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Ends at end of stream or on any error but EINTR, including a timeout, and returns whatever
    // arrived so far.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace commons::testkit
