#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/http/transport.h"

// The client side of the local IPC interface of the core runtime: invoke
// functions, fetch their results, and serve this process's own function.
namespace ipcclient {

using commons::errors::Error;
using commons::errors::Result;

// The local IPC server: loopback, port 8000, never through a proxy.
inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:8000";

// Largest answer body taken from the IPC server. What its answers carry are
// messages between devices and the router (a device's at most 128 KiB); a
// longer body fails the operation instead of growing the process.
inline constexpr size_t kMaxAnswerBody = size_t{1} << 20;

// Takes the library's settings and logger and initialises HTTP; part of
// the process's start-up. Without it, both are taken on first use.
void Init();

struct WorkItem {
  std::string invocationId;
  std::string clientContext;  // empty when the answer had none
  std::vector<uint8_t> payload;
};

struct WorkResult {
  std::vector<uint8_t> payload;
  std::string functionError;  // empty when the answer had none
};

// Any number of threads may call one client at once; every call blocks
// until the server answers or the connection fails, with no time limit.
class Client {
 public:
  virtual ~Client() = default;
  // The next work item of the named (own) function.
  virtual Result<WorkItem> GetWorkItem(const std::string& functionName) = 0;
  // The result of a request-response invocation. On a body read error the
  // function error of the answer is still given.
  virtual Result<WorkResult> GetWorkResult(const std::string& functionName,
                                           const std::string& invocationId) = 0;
  virtual Error PostHandlerErr(const std::string& functionName, const std::string& invocationId,
                               const Error& handlerErr) = 0;
  // Invokes a function; gives the invocation id.
  virtual Result<std::string> PostWorkItem(const std::string& functionName,
                                           const std::string& clientContext,
                                           const std::string& invocationType,
                                           std::span<const uint8_t> payload) = 0;
  virtual Error PostWorkResult(const std::string& functionName, const std::string& invocationId,
                               std::span<const uint8_t> result) = 0;
};

// The process-wide transport of IPC clients: straight to the loopback
// server, no time limit, answers taken up to kMaxAnswerBody, exactly the
// headers given on the wire (no encoding asked for).
const std::shared_ptr<commons::http::Transport>& DefaultTransport();

// baseUrl without a trailing slash; the token goes unchanged (empty too)
// into the Authorization header of every request. Every request goes
// through `transport`, DefaultTransport() when none is given.
std::shared_ptr<Client> NewClient(std::string baseUrl, std::string token,
                                  std::shared_ptr<commons::http::Transport> transport = nullptr);

// KVO_CONTAINER_AUTHORIZATION_TOKEN, empty when unset.
std::string TokenFromEnvironment();

}  // namespace ipcclient
