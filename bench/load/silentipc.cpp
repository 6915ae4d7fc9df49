/*
 * Serves HTTP on loopback from one epoll thread, which owns every connection. Start builds the
 * listening socket, the epoll set and an eventfd, then starts Run. Release and Stop, called from
 * other threads, set an atomic and write the eventfd so the blocked loop wakes and sees it. Each
 * connection parses one request at a time and is left waiting, answered, or held forever. Counters
 * are atomic, and the arrival list sits behind mu_ because Arrivals reads it from another thread.
 */
#include "bench/load/silentipc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "bench/load/stamp.h"

namespace benchload {
namespace {

constexpr const char* kFunctions = "/2016-11-01/functions/";

// Content-Length of a request head, 0 when absent.
size_t ContentLength(std::string_view head) {
  // Matches start only after a CRLF, so the request line is never taken; in
  // "...\r\nContent-Length: 35" the name matches in any case, and strtoull reads 35 from up to 20
  // characters after the colon, skipping the space.
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    constexpr std::string_view kName = "content-length:";
    if (head.size() - pos >= kName.size() &&
        strncasecmp(head.data() + pos, kName.data(), kName.size()) == 0) {
      return std::strtoull(std::string(head.substr(pos + kName.size(), 20)).c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

SilentIpc::~SilentIpc() {
  Stop();
}

bool SilentIpc::Start(int port, std::string& error) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(listenFd_, 4096) != 0) {
    error = std::string("listen: ") + std::strerror(errno);
    return false;
  }
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listenFd_;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, listenFd_, &ev);
  ev.data.fd = wakeFd_;
  epoll_ctl(epfd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  thread_ = std::thread([this] { Run(); });
  return true;
}

void SilentIpc::Release() {
  // Set before the wake-up, so the woken loop reads it true.
  released_.store(true);
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
}

void SilentIpc::Stop() {
  // A second Stop, or one without a started thread, returns here.
  if (!thread_.joinable()) return;
  stopping_.store(true);
  const uint64_t one = 1;
  (void)!write(wakeFd_, &one, sizeof one);
  thread_.join();
  // Closed only once the loop is gone: Stop's own wake-up write may still be
  // under way when the loop sees stopping_ and leaves.
  close(listenFd_);
  close(epfd_);
  close(wakeFd_);
}

std::vector<uint64_t> SilentIpc::Arrivals() const {
  std::lock_guard lock(mu_);
  return arrivals_;
}

void SilentIpc::Run() {
  std::map<int, std::unique_ptr<Peer>> peers;
  epoll_event events[256];
  bool answeredWaiting = false;
  while (!stopping_.load()) {
    const int n = epoll_wait(epfd_, events, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wakeFd_) {
        uint64_t count;
        (void)!read(wakeFd_, &count, sizeof count);
      } else if (fd == listenFd_) {
        // The listening socket is non-blocking, so this loop stops at the first failed accept,
        // normally when the backlog is empty.
        for (;;) {
          const int c = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          auto p = std::make_unique<Peer>();
          p->fd = c;
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(epfd_, EPOLL_CTL_ADD, c, &ev);
          peers[c] = std::move(p);
        }
      } else if (auto it = peers.find(fd); it != peers.end()) {
        OnReadable(*it->second);
        // A peer closed inside OnReadable is dropped here; Close already removed it from epoll.
        if (it->second->fd < 0) peers.erase(it);
      }
    }
    // Runs once: invocations that arrived before Release are answered here, and later ones are
    // answered in OnReadable, which already sees released_ set.
    if (released_.load() && !answeredWaiting) {
      answeredWaiting = true;
      for (auto& [fd, p] : peers) {
        if (p->waiting) Answer(*p);
      }
    }
  }
  for (auto& [fd, p] : peers) Close(*p);
}

void SilentIpc::OnReadable(Peer& p) {
  char buf[16384];
  for (;;) {
    const ssize_t n = read(p.fd, buf, sizeof buf);
    if (n > 0) {
      p.in.append(buf, static_cast<size_t>(n));
      continue;
    }
    // EOF or a hard error closes the peer and skips parsing; EINTR retries, and EAGAIN means the
    // socket is drained.
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      Close(p);
      return;
    }
    if (errno == EAGAIN) break;
  }
  // The gateway's client sends the next request only after an answer, so a
  // connection holds at most one complete request that waits.
  while (!p.waiting && !p.held) {
    const size_t end = p.in.find("\r\n\r\n");
    if (end == std::string::npos) return;
    const std::string_view head(p.in.data(), end);
    const size_t length = ContentLength(head);
    // Waits for the head, the 4 bytes of the blank line and then Content-Length bytes of body.
    if (p.in.size() < end + 4 + length) return;
    // For example, "POST /2016-11-01/functions/x/work HTTP/1.1" is not an invocation and holds its
    // connection; other POSTs naming kFunctions are invocations.
    const bool invocation =
        head.starts_with("POST ") && head.find(kFunctions) != std::string_view::npos &&
        head.substr(0, head.find("\r\n")).find("/work ") == std::string_view::npos;
    if (invocation) {
      // An invocation without a readable stamp still counts in arrived_ but adds nothing to
      // arrivals_.
      if (auto s = ReadStamp(std::string_view(p.in).substr(end + 4, length))) {
        std::lock_guard lock(mu_);
        arrivals_.push_back(uint64_t{s->device} << 32 | s->seq);
      }
      arrived_.fetch_add(1);
    }
    p.in.erase(0, end + 4 + length);
    if (!invocation) {
      p.held = true;  // work requests and anything else: open for good
      return;
    }
    p.waiting = true;
    if (released_.load()) {
      Answer(p);
      return;
    }
  }
}

void SilentIpc::Answer(Peer& p) {
  const std::string reply =
      "HTTP/1.1 202 Accepted\r\nX-Uvq-InvocationId: " + std::to_string(++nextId_) +
      "\r\nContent-Length: 0\r\n\r\n";
  // Loopback with an empty send buffer: the few bytes go out at once.
  if (write(p.fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) {
    Close(p);
    return;
  }
  p.waiting = false;
  answered_.fetch_add(1);
  // Bytes of a request that came in while this one waited are parsed now, because no new readable
  // event may come for them.
  if (!p.in.empty()) OnReadable(p);
}

void SilentIpc::Close(Peer& p) {
  // An already closed peer returns at once, so the final sweep in Run can meet peers closed
  // earlier.
  if (p.fd < 0) return;
  epoll_ctl(epfd_, EPOLL_CTL_DEL, p.fd, nullptr);
  close(p.fd);
  p.fd = -1;
}

}  // namespace benchload
