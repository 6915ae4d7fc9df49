/*
 * Helpers for tests that exchange bytes with a real peer over IPv4 loopback. Listen binds to a
 * port the system chooses and reports it, Dial connects to it with retries until a deadline, and
 * Accept takes one connection. SetTimeout gives sockets receive and send timeouts, so a silent
 * peer makes calls fail instead of blocking forever. SocketReader and WriteAll move bytes over a
 * connected socket, and Child runs a program found through PATH.
 */
#pragma once

// Test helpers for talking to real peers over loopback: sockets, a child
// process with a deadline, a read function over a socket.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "commons/files/fd.h"
#include "libs/mqttcodec/read_packet.h"

extern char** environ;

namespace mqttcodec::testing_peer {

using commons::files::Fd;

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address must be in network byte order.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A listening socket on a free loopback port.
inline Fd Listen(uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 asks the system for a free port, which getsockname reads back below.
  sockaddr_in addr = Loopback(0);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return Fd();
  if (::listen(fd.get(), 4) != 0) return Fd();
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

inline void SetTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Accepts one connection, waiting at most `seconds`.
inline Fd Accept(int listener, int seconds) {
  // The receive timeout set on the listener is what bounds the wait in accept; the accepted socket
  // then gets its own timeouts.
  SetTimeout(listener, seconds);
  Fd fd(::accept(listener, nullptr, nullptr));
  if (fd.get() >= 0) SetTimeout(fd.get(), seconds);
  return fd;
}

inline Fd Dial(uint16_t port, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // Retries every 20 ms while the peer is not yet listening, using a fresh socket for each
  // attempt.
  while (std::chrono::steady_clock::now() < deadline) {
    Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr = Loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      SetTimeout(fd.get(), seconds);
      return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Fd();
}

inline ReadFunc SocketReader(int fd) {
  return [fd](void* buffer, size_t size) -> long {
    for (;;) {
      // Interrupted reads are retried. A result of 0 at end of stream, and -1 on other errors,
      // goes back to the caller.
      ssize_t n = ::read(fd, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  };
}

inline bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // Zero or an error ends the write as failed; a partial write continues from done.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// A child process that is killed and reaped when it goes out of scope.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // The argv strings only need to live through the spawn. On failure pid_ stays -1, so started()
    // is false and the destructor does nothing.
    if (::posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // Exit status, or -1 when it did not exit in time.
  int Wait(int seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        // Death by a signal is reported as 128 plus its number, e.g. SIGKILL (9) gives 137. pid_
        // is cleared so the destructor does not kill or reap again.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace mqttcodec::testing_peer
