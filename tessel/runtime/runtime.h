#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "ipcclient/ipcclient.h"

// Serves this process's own function: fetches its work items one at a time
// from the core runtime, hands each to the work handler and posts the
// handler's result or error back.
namespace tessel::runtime {

using commons::errors::Error;
using commons::errors::Result;

// The decoded client context of a work item.
class ClientContext {
 public:
  virtual ~ClientContext() = default;
  // The members of the "custom" object; empty when nothing was decoded.
  virtual const std::map<std::string, std::string>& Custom() const = 0;
  // The context's JSON text was not UTF-8, so nothing could be read from it
  // although values may have been sent.
  virtual bool NotUTF8() const = 0;
};

// What the handler knows of one work item.
class Context {
 public:
  virtual ~Context() = default;
  virtual const std::string& KvoRequestId() const = 0;
  virtual const runtime::ClientContext& ClientContext() const = 0;
  virtual const std::string& FunctionName() const = 0;
};

// Called on the work loop's thread, one item at a time. An error is posted
// as the item's handler error and the result is then dropped.
class WorkHandler {
 public:
  virtual ~WorkHandler() = default;
  virtual Result<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& payload,
                                              const Context& ctx) = 0;
};

class clientContext final : public ClientContext {
 public:
  const std::map<std::string, std::string>& Custom() const override { return CustomValues; }
  bool NotUTF8() const override { return InvalidUTF8; }
  std::map<std::string, std::string> CustomValues;
  bool InvalidUTF8 = false;
};

// How much of a client context that is not Base64 its log line quotes, as
// much as the log output quotes of a service's error.
inline constexpr size_t kMaxQuotedContextBytes = 1024;

// Base64 (line breaks skipped) of a JSON object whose "custom" member (any
// letter case, an exact match first) holds text members; members of other
// types are skipped. Never fails: text that is not Base64 is logged (at most
// kMaxQuotedContextBytes of it, escaped) and gives an empty context,
// malformed JSON gives one silently, and JSON text that is not UTF-8 one
// that says so.
clientContext parseClientContext(std::string_view headerText);

class Runtime {
 public:
  Runtime(std::shared_ptr<ipcclient::Client> ipc, std::string funcName);

  // Takes over SIGTERM, starts the work loop on a thread of its own and
  // returns after the first SIGTERM. Later ones are taken and have no effect;
  // the work loop goes on. Called once per process.
  void StartWork(WorkHandler& handler);
  // One fetch, handle and answer.
  Error RunOnce(WorkHandler& handler);

  const std::string& FunctionName() const { return funcName_; }

 private:
  [[noreturn]] void workLoop(WorkHandler& handler);
  Error workAttempt(WorkHandler& handler) { return RunOnce(handler); }

  // Set once when made; read by the work loop and StartWork without a lock.
  const std::shared_ptr<ipcclient::Client> ipc_;
  const std::string funcName_;
};

// Work a handler leaves for when its answer is on the way: called while a
// handler runs on the work loop, it runs once the result (or the handler's
// error) has been written to the IPC server, while the server takes it, or
// once posting it has failed; called anywhere else, it runs at once. Handing
// on what a handler queued is such work: the round trip of the answer need
// not wait for it. The work must not throw.
void AfterAnswer(std::function<void()> work);

// Takes the logger and makes the default runtime; part of the process's
// start-up, after the IPC client library's.
void Init();

// The process's runtime: function MY_FUNCTION_KRN, IPC client on the
// loopback server with KVO_CONTAINER_AUTHORIZATION_TOKEN. Made once, never
// destroyed.
Runtime& DefaultRuntime();

}  // namespace tessel::runtime
