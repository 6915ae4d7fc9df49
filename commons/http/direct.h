#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/http/exchange.h"

// Plain HTTP/1.1 to a loopback address literal, straight over a socket the
// calling thread keeps open between requests. The local services a function
// process talks to many thousand times a second live there; the general
// transfer library's per-request machinery costs more than the exchange.
namespace commons::http::direct {

struct Target {
  std::string origin;   // "http://127.0.0.1:8000"
  std::string address;  // "127.0.0.1" or "::1"
  int port = 80;
  std::string path;  // from the first "/" on, query included
};

// The target of an "http" URL whose host is a loopback address literal and
// whose request target holds only printable characters; nullopt for
// anything else (names, https, user information, ...), which the general
// client serves.
std::optional<Target> ParseTarget(const URL& url);

using exchange::Outcome;

// One exchange on the thread's connection to the target's origin (made when
// there is none). A request goes out at most once: a kept connection the
// server has closed is replaced before writing, or when it refused the very
// first byte; once any of the request is written, a failure is the caller's.
// The cancel signal is looked at while waiting on the socket. The limits'
// gzip is not asked for on this path.
Outcome Exchange(const Target& target, const std::string& method,
                 const std::vector<exchange::WireHeader>& headers, std::string_view body,
                 const exchange::Limits& limits, const sync::Signal* cancel);

// The answer to a request of this method that went out on fd, read as
// Exchange reads it, with no time limit: for feeding the reader bytes
// without a server.
struct Reply {
  Outcome outcome;
  bool keep = false;  // the connection can serve the next exchange
};
Reply ReadReply(int fd, const std::string& method, size_t maxBody, bool cutErrorBodies = false);

}  // namespace commons::http::direct
