// A function process for the runtime's tests: serves its function with an
// echoing handler and writes every log line of the library's logger to
// standard error.
//   runtime_test_worker [--base URL]   (without --base: the default runtime)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ipcsdk/config/config.h"
#include "logging/formatter/formatter.h"
#include "logging/logger.h"
#include "tessel/runtime/runtime.h"

namespace {

class StderrAppender final : public logging::LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  void LogAppend(const logging::record::LogRecordT& r) override {
    std::fprintf(stderr, "%s\n", logging::formatter::FormatLocallanternMessage(r).c_str());
  }
  commons::errors::Error ReloadConfig(const logging::configenv::ExecutionConfig*) override {
    return {};
  }
};

// "fail" is refused with an error; anything else comes back as "handled:<payload>".
class EchoHandler final : public tessel::runtime::WorkHandler {
 public:
  commons::errors::Result<std::vector<uint8_t>> Handle(const std::vector<uint8_t>& payload,
                                                       const tessel::runtime::Context&) override {
    const std::string text(payload.begin(), payload.end());
    if (text == "fail") return {{}, commons::errors::New("handler failed")};
    const std::string out = "handled:" + text;
    return {{out.begin(), out.end()}, {}};
  }
};

}  // namespace

int main(int argc, char** argv) {
  logging::record::SetDebugEnabled(true);
  tessel::runtime::Init();
  (void)logging::GetLogger(ipcsdk::config::LoggerName())
      .AddAppender("stderr", std::make_shared<StderrAppender>());

  std::unique_ptr<tessel::runtime::Runtime> own;
  tessel::runtime::Runtime* rt = &tessel::runtime::DefaultRuntime();
  if (argc == 3 && std::strcmp(argv[1], "--base") == 0) {
    own = std::make_unique<tessel::runtime::Runtime>(
        ipcclient::NewClient(argv[2], ipcclient::TokenFromEnvironment()), rt->FunctionName());
    rt = own.get();
  }
  EchoHandler handler;
  rt->StartWork(handler);
  std::fprintf(stderr, "StartWork returned\n");
  for (;;) pause();
}
