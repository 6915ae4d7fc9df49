/*
 * A minimal blocking HTTP/1.1 client over one kept-alive IPv4 TCP connection. Do builds the whole
 * request text, connects lazily, sends it and calls ReadResponse. ReadResponse parses the status,
 * headers and a Content-Length body from in_, leaving any bytes beyond this response for the next
 * one. A response without Content-Length is taken to have an empty body. A failed exchange drops
 * the connection and is retried once on a new one.
 */
#include "bench/load/httpc.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace benchload {

const std::string* HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    // Compares case-insensitively and only at equal length, returning the first match or nullptr.
    if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return &v;
  }
  return nullptr;
}

HttpClient::HttpClient(std::string hostPort) {
  const size_t colon = hostPort.rfind(':');
  host_ = hostPort.substr(0, colon);
  port_ = colon == std::string::npos ? 80 : std::atoi(hostPort.c_str() + colon + 1);
}

HttpClient::~HttpClient() {
  Disconnect();
}

void HttpClient::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Buffered bytes belong to the closed connection, so they are dropped with it.
  in_.clear();
}

bool HttpClient::Connect(std::string& error) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // Only a numeric IPv4 host is accepted, and the connect blocks.
  if (inet_pton(AF_INET, host_.c_str(), &addr.sin_addr) != 1) {
    error = "not an IPv4 address: " + host_;
    return false;
  }
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    Disconnect();
    return false;
  }
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

HttpResponse HttpClient::Do(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body) {
  HttpResponse r;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  for (const auto& [n, v] : headers) req += n + ": " + v + "\r\n";
  // Every method but GET gets a Content-Length, even 0, as does a GET that has a body.
  if (method != "GET" || !body.empty())
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n";
  req += body;
  // A kept-alive connection the server closed in between gets one retry.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0 && !Connect(r.error)) return r;
    size_t done = 0;
    while (done < req.size()) {
      const ssize_t n = ::send(fd_, req.data() + done, req.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done == req.size() && ReadResponse(r)) return r;
    // After a failed first attempt the response is reset and sent again on a new connection. A
    // second failure gives status 0 and "connection closed" unless a connect error was set.
    const bool fresh = attempt > 0;
    Disconnect();
    if (fresh) break;
    r = HttpResponse{};
  }
  if (r.error.empty()) r.error = "connection closed";
  r.status = 0;
  return r;
}

bool HttpClient::ReadResponse(HttpResponse& r) {
  auto fill = [&]() {
    char buf[64 * 1024];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  // Reads until the blank line ending the headers, and fails on EOF or error before it.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return false;
  }
  std::string_view head(in_.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view status = head.substr(0, lineEnd);
  const size_t sp = status.find(' ');
  if (sp == std::string_view::npos) return false;
  // The status is the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
  r.status = std::atoi(std::string(status.substr(sp + 1, 3)).c_str());
  size_t length = 0;
  bool close = false;
  // Starts after the status line. The last header line has no following CRLF, so it is handled
  // with lineEnd npos and then ends the loop.
  while (lineEnd != std::string_view::npos) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view line =
        head.substr(start, lineEnd == std::string_view::npos ? head.npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (strcasecmp(name.c_str(), "Content-Length") == 0)
      length = std::strtoul(std::string(value).c_str(), nullptr, 10);
    if (strcasecmp(name.c_str(), "Connection") == 0 && value == "close") close = true;
    r.headers.emplace_back(std::move(name), std::string(value));
  }
  const size_t bodyStart = end + 4;
  while (in_.size() < bodyStart + length) {
    if (!fill()) return false;
  }
  r.body.assign(in_, bodyStart, length);
  // Removes exactly this response from in_, so bytes already received for a later response stay.
  in_.erase(0, bodyStart + length);
  if (close) Disconnect();
  return true;
}

}  // namespace benchload
