#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commons/http/http.h"

// Plain HTTP/1.1 to a loopback address literal, straight over a socket the
// calling thread keeps open between requests. The local services a function
// process talks to many thousand times a second live there; the general
// transfer library's per-request machinery costs more than the exchange.
namespace commons::http::direct {

struct Target {
  std::string origin;     // "http://127.0.0.1:8000"
  std::string authority;  // "127.0.0.1:8000", the Host header as in the URL
  std::string address;    // "127.0.0.1" or "::1"
  int port = 80;
  std::string path;  // from the first "/" on, query included
};

// The target of an "http://" URL whose host is a loopback address literal
// and whose path holds only printable characters; nullopt for anything else
// (names, https, user information, ...), which the general client serves.
std::optional<Target> ParseTarget(std::string_view url);

struct Outcome {
  Response response;            // on a read failure: what arrived
  std::optional<Stage> failed;  // absent on success
  std::string detail;           // what went wrong
};

// One exchange on the thread's connection to the target's origin (made when
// there is none). A request goes out at most once: a kept connection the
// server has closed is replaced before writing, or when it refused the very
// first byte; once any of the request is written, a failure is the caller's.
Outcome Exchange(const Target& target, const Request& request, std::chrono::milliseconds timeout);

}  // namespace commons::http::direct
