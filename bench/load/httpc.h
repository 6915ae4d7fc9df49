#pragma once

#include <string>
#include <utility>
#include <vector>

// A blocking HTTP/1.1 client on one kept-alive loopback connection: enough
// to drive tools/corestub's control interface and to make the bare work loop
// that the gateway's serial work handling is compared with.
namespace benchload {

struct HttpResponse {
  int status = 0;  // 0: the request failed (error says why)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;
  const std::string* Header(std::string_view name) const;
};

class HttpClient {
 public:
  // host:port of an IPv4 server, e.g. "127.0.0.1:8000".
  explicit HttpClient(std::string hostPort);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResponse Do(const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& body = {});

 private:
  bool Connect(std::string& error);
  void Disconnect();
  bool ReadResponse(HttpResponse& r);

  std::string host_;
  int port_ = 0;
  int fd_ = -1;
  std::string in_;
};

}  // namespace benchload
