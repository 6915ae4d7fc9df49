#include "kvo/qovmetadata/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "kvo/corehandlers/handlers.h"

namespace kvo::qovmetadata::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::string StandIn::Seen::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

StandIn::StandIn() {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_, 16) != 0) {
    throw std::runtime_error("stand-in: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

StandIn::~StandIn() {
  stop_ = true;
  thread_.join();
  for (int fd : unanswered_) ::close(fd);
  ::close(listen_);
}

std::string StandIn::URL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void StandIn::On(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path].push_back(std::move(reply));
}

std::vector<StandIn::Seen> StandIn::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

bool StandIn::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return seenChanged_.wait_for(lock, timeout, [&] { return seen_.size() >= n; });
}

void StandIn::Serve() {
  while (!stop_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (Handle(fd)) {
      ::close(fd);
    } else {
      unanswered_.push_back(fd);
    }
  }
}

bool StandIn::Handle(int fd) {
  std::string in;
  char buf[4096];
  size_t headEnd = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
    pollfd p{fd, POLLIN, 0};
    if (stop_) return true;
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
    in.append(buf, static_cast<size_t>(n));
    if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
      std::string head = in.substr(0, headEnd);
      for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
        if (auto colon = line.find(':');
            colon != std::string::npos && EqualFold(line.substr(0, colon), "content-length")) {
          want = std::stoul(line.substr(colon + 1));
        }
        pos = next;
      }
    }
  }
  Seen seen;
  std::string head = in.substr(0, headEnd);
  size_t lineEnd = head.find("\r\n");
  std::string requestLine = head.substr(0, lineEnd);
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  seen.method = requestLine.substr(0, sp1);
  seen.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  for (size_t pos = lineEnd; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? next : next - pos - 2);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      seen.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = next;
  }
  seen.body = in.substr(headEnd + 4, want);
  std::string path = seen.target.substr(0, seen.target.find('?'));

  Reply reply(404, "not found");
  {
    std::lock_guard lock(mu_);
    seen_.push_back(seen);
    auto it = replies_.find(path);
    if (it != replies_.end() && !it->second.empty()) {
      reply = it->second.front();
      if (it->second.size() > 1) it->second.pop_front();
    }
  }
  seenChanged_.notify_all();
  if (reply.hang) return false;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                    "\r\nContent-Length: " + std::to_string(reply.body.size()) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
  out += "\r\n" + reply.body;
  for (size_t sent = 0; sent < out.size();) {
    ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return true;
    sent += static_cast<size_t>(n);
  }
  return true;
}

kvo::request::Handlers CoreHandlers() {
  namespace core = kvo::corehandlers;
  kvo::request::Handlers h;
  h.Validate.PushBackNamed(core::ValidateEndpointHandler());
  h.Validate.PushBackNamed(core::ValidateParametersHandler());
  h.Validate.AfterEachFn = kvo::request::HandlerListStopOnError;
  h.Build.PushBackNamed(core::SDKVersionUserAgentHandler());
  h.Sign.PushBackNamed(core::BuildContentLengthHandler());
  h.Send.PushBackNamed(core::ValidateReqSigHandler());
  h.Send.PushBackNamed(core::SendHandler());
  h.ValidateResponse.PushBackNamed(core::ValidateResponseHandler());
  h.AfterRetry.PushBackNamed(core::AfterRetryHandler());
  return h;
}

}  // namespace kvo::qovmetadata::testing
