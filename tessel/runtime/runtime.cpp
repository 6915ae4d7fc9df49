#include "tessel/runtime/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "commons/http/http.h"
#include "commons/retry/retry.h"
#include "commons/text/env.h"
#include "commons/text/strings.h"
#include "ipcsdk/config/config.h"
#include "logging/logger.h"

namespace tessel::runtime {
namespace {

using namespace std::chrono_literals;

logging::PackageLogger log{+[] { return ipcsdk::config::LoggerName(); }};

class context final : public Context {
 public:
  context(std::string invocationId, std::string functionName, runtime::clientContext cc)
      : invocationId_(std::move(invocationId)),
        functionName_(std::move(functionName)),
        cc_(std::move(cc)) {}
  const std::string& KvoRequestId() const override { return invocationId_; }
  const runtime::ClientContext& ClientContext() const override { return cc_; }
  const std::string& FunctionName() const override { return functionName_; }

 private:
  std::string invocationId_;
  std::string functionName_;
  runtime::clientContext cc_;
};


// The work left by the handler running on this thread, while one runs.
thread_local std::vector<std::function<void()>>* t_afterAnswer = nullptr;

// SIGTERM reaches StartWork through a pipe: the handler only writes one
// byte, which is safe in a signal handler; the read end is polled.
int g_sigtermPipe[2] = {-1, -1};

void OnSigterm(int) {
  const int saved = errno;
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(g_sigtermPipe[1], &b, 1);
  errno = saved;
}

bool TakeOverSigterm() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    if (pipe2(g_sigtermPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSigterm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ok = sigaction(SIGTERM, &sa, nullptr) == 0;
  });
  return ok;
}

void WaitForSigterm() {
  pollfd p{g_sigtermPipe[0], POLLIN, 0};
  for (;;) {
    char b;
    if (::read(g_sigtermPipe[0], &b, 1) == 1) return;
    poll(&p, 1, -1);
  }
}

}  // namespace

clientContext parseClientContext(std::string_view headerText) {
  clientContext cc;
  auto decoded = commons::text::Base64Decode(headerText);
  if (decoded.err) {
    log().Error("Failed to decode client context: %s",
                commons::text::Excerpt(headerText, kMaxQuotedContextBytes));
    return cc;
  }
  // No JSON reader takes it, yet the sender meant values: the handler can
  // say what is wrong instead of what is missing.
  if (!commons::text::ValidUTF8(decoded.value)) {
    cc.InvalidUTF8 = true;
    return cc;
  }
  const nlohmann::json doc = nlohmann::json::parse(decoded.value, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return cc;
  auto custom = doc.find("custom");
  if (custom == doc.end()) {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      if (commons::text::EqualFoldASCII(it.key(), "custom")) {
        custom = it;
        break;
      }
    }
  }
  if (custom == doc.end() || !custom->is_object()) return cc;
  for (const auto& [key, value] : custom->items()) {
    if (value.is_string()) cc.CustomValues.emplace(key, value.get<std::string>());
  }
  return cc;
}

Runtime::Runtime(std::shared_ptr<ipcclient::Client> ipc, std::string funcName)
    : ipc_(std::move(ipc)), funcName_(std::move(funcName)) {}

void Runtime::StartWork(WorkHandler& handler) {
  log().Debug("[%s] is working ...", funcName_);
  // SIGTERM is taken over before any work is done: one sent once work has
  // been seen must end StartWork, not the process.
  const bool sigterm = TakeOverSigterm();
  std::thread([this, &handler] { workLoop(handler); }).detach();
  if (!sigterm) return;
  WaitForSigterm();
  log().Debug("Caught signal %s. Stopping runtime.", "terminated");
}

void Runtime::workLoop(WorkHandler& handler) {
  for (;;) {
    Error err = commons::retry::Retry(funcName_, 1ms, 50.0, 2.0, 500.0, 10, 3s, true,
                                      [&] { return workAttempt(handler); });
    if (err) log().Fatal("%s", err.Text());
  }
}

Error Runtime::RunOnce(WorkHandler& handler) {
  auto item = ipc_->GetWorkItem(funcName_);
  if (item.err) {
    log().Error("failed to get work item: %s", item.err.Text());
    return item.err;
  }
  const std::string& id = item.value.invocationId;
  const context ctx(id, funcName_, parseClientContext(item.value.clientContext));
  Result<std::vector<uint8_t>> result;
  std::vector<std::function<void()>> afterAnswer;
  {
    // Cleared however the handler leaves, so no later call finds a dead list.
    struct Collecting {
      explicit Collecting(std::vector<std::function<void()>>* list) { t_afterAnswer = list; }
      ~Collecting() { t_afterAnswer = nullptr; }
    } collecting(&afterAnswer);
    try {
      result = handler.Handle(item.value.payload, ctx);
    } catch (const std::exception& e) {
      // A throwing handler must not end the work loop: it failed this item.
      result.err = commons::errors::New(e.what());
    }
  }
  std::optional<commons::http::WhileAwaitingAnswer> overlap;
  if (!afterAnswer.empty()) {
    overlap.emplace([&afterAnswer] {
      for (auto& work : afterAnswer) work();
    });
  }
  if (result.err) return ipc_->PostHandlerErr(funcName_, id, result.err);
  return ipc_->PostWorkResult(funcName_, id, result.value);
}

void AfterAnswer(std::function<void()> work) {
  if (t_afterAnswer) {
    t_afterAnswer->push_back(std::move(work));
  } else {
    work();
  }
}

void Init() {
  ipcclient::Init();
  log.Take();
  (void)DefaultRuntime();
}

Runtime& DefaultRuntime() {
  static Runtime* rt = [] {
    return new Runtime(
        ipcclient::NewClient(ipcclient::kDefaultBaseUrl, ipcclient::TokenFromEnvironment()),
        commons::text::Getenv("MY_FUNCTION_KRN"));
  }();
  return *rt;
}

}  // namespace tessel::runtime
