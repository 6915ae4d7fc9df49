#include "logging/testkit/log_capture.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "commons/sync/mutex.h"
#include "logging/formatter/formatter.h"
#include "logging/logger.h"

namespace logging::testkit {

// Appends from the logging threads, read by the test's. A logger keeps its
// appenders, and the registry has no way to take one off: a gone capture
// stays on the logger, detached.
class LogCapture::Appender final : public LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  void LogAppend(const record::LogRecordT& r) override {
    if (!attached) return;
    commons::sync::MutexLock lock(mu);
    lines.push_back(formatter::FormatLocallanternMessage(r));
    changed.notify_all();
  }
  commons::errors::Error ReloadConfig(const configenv::ExecutionConfig*) override { return {}; }

  std::atomic<bool> attached{true};
  mutable commons::sync::Mutex mu;
  mutable std::condition_variable changed;
  std::vector<std::string> lines GUARDED_BY(mu);
};

LogCapture::LogCapture(const std::string& loggerName)
    : loggerName_(loggerName), appender_(std::make_shared<Appender>()) {
  static std::atomic<int> n{0};
  appenderName_ = "capture-" + std::to_string(++n);
  (void)GetLogger(loggerName_).AddAppender(appenderName_, appender_);
}

LogCapture::~LogCapture() {
  appender_->attached = false;
}

std::vector<std::string> LogCapture::Lines() const {
  commons::sync::MutexLock lock(appender_->mu);
  return appender_->lines;
}

bool LogCapture::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  Appender& a = *appender_;
  commons::sync::MutexLock lock(a.mu);
  return lock.WaitFor(a.changed, timeout, [&] {
    a.mu.AssertHeld();
    return std::find(a.lines.begin(), a.lines.end(), line) != a.lines.end();
  });
}

}  // namespace logging::testkit
