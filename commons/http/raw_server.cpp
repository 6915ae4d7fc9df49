#include "commons/http/raw_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace commons::http {

RawServer::RawServer(std::vector<Reply> replies, std::function<void()> beforeReply)
    : replies_(std::move(replies)), beforeReply_(std::move(beforeReply)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
  ::listen(fd_, 8);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

RawServer::~RawServer() {
  ::shutdown(fd_, SHUT_RDWR);
  {
    // The client may keep its connection open: the server stops waiting on it.
    sync::MutexLock lock(mu_);
    stopping_ = true;
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
  }
  thread_.join();
  ::close(fd_);
}

std::string RawServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> RawServer::Targets() const {
  sync::MutexLock lock(mu_);
  return targets_;
}

bool RawServer::WaitForTarget(const std::string& target, std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(mu_);
  return lock.WaitFor(changed_, timeout, [&]() REQUIRES(mu_) {
    return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
  });
}

bool RawServer::WaitForClosed(int n, std::chrono::milliseconds timeout) const {
  sync::MutexLock lock(mu_);
  return lock.WaitFor(changed_, timeout, [&] { return closed_ >= n; });
}

void RawServer::Changed() {
  // Taken so that a waiter between its check and its wait cannot miss this.
  { sync::MutexLock lock(mu_); }
  changed_.notify_all();
}

void RawServer::Serve() {
  size_t next = 0;
  for (;;) {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    {
      sync::MutexLock lock(mu_);
      if (stopping_) ::shutdown(c, SHUT_RDWR);
      client_ = c;
    }
    ++connections_;
    std::string in;
    std::string target;
    bool graceful = true;
    for (;;) {
      if (!ReadRequest(c, in, target)) break;
      ++requests_;
      {
        sync::MutexLock lock(mu_);
        targets_.push_back(target);
      }
      Changed();
      if (beforeReply_) beforeReply_();
      if (next >= replies_.size()) break;
      const Reply& reply = replies_[next++];
      (void)::send(c, reply.bytes.data(), reply.bytes.size(), MSG_NOSIGNAL);
      if (!reply.repeat.empty()) {
        Repeat(c, reply);
        graceful = false;
        break;
      }
      if (reply.close) break;
    }
    CloseClient(c, graceful);
  }
}

void RawServer::Repeat(int c, const Reply& reply) {
  for (size_t sent = 0; sent < reply.repeatUpTo;) {
    const size_t n = std::min(reply.repeat.size(), reply.repeatUpTo - sent);
    const ssize_t out = ::send(c, reply.repeat.data(), n, MSG_NOSIGNAL);
    if (out <= 0) return;
    sent += static_cast<size_t>(out);
  }
}

void RawServer::CloseClient(int c, bool graceful) {
  if (graceful) {
    // The close is announced and then waited for until the client's side
    // has acknowledged it, at most a while: from then on its socket reads
    // the end.
    ::shutdown(c, SHUT_WR);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      tcp_info info{};
      socklen_t len = sizeof info;
      if (::getsockopt(c, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
          info.tcpi_state != TCP_FIN_WAIT1 || std::chrono::steady_clock::now() > until) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  {
    sync::MutexLock lock(mu_);
    ::close(c);
    client_ = -1;
  }
  ++closed_;
  Changed();
}

bool RawServer::ReadRequest(int c, std::string& in, std::string& target) {
  size_t end;
  auto fill = [&] {
    char buf[4096];
    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
    if (n > 0) in.append(buf, static_cast<size_t>(n));
    return n > 0;
  };
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  size_t length = 0;
  if (const size_t at = in.find("Content-Length: "); at < end) {
    length = std::stoul(in.substr(at + 16, in.find("\r\n", at) - at - 16));
  }
  while (in.size() < end + 4 + length) {
    if (!fill()) return false;
  }
  const size_t sp = in.find(' ');
  const size_t sp2 = in.find(' ', sp + 1);
  target = sp < end && sp2 < end ? in.substr(sp + 1, sp2 - sp - 1) : std::string();
  in.erase(0, end + 4 + length);
  return true;
}

}  // namespace commons::http
