#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "commons/sync/rwmutex.h"
#include "commons/text/format.h"
#include "logging/configenv/configenv.h"
#include "logging/record/record.h"

namespace logging {

using commons::errors::Error;
using record::LogLevel;

// An output of a logger. LogAppend is called from many threads at once.
class LogAppender {
 public:
  virtual ~LogAppender() = default;
  virtual void Close() = 0;
  virtual void Flush() = 0;
  virtual void LogAppend(const record::LogRecordT& record) = 0;
  virtual Error ReloadConfig(const configenv::ExecutionConfig* config) = 0;
};

// A named logger. The level operations take a format and typed arguments; a
// DEBUG call does nothing at all (not even format its arguments) unless the
// debug switch is on; FATAL closes the appenders and ends the process.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual commons::errors::Error AddAppender(const std::string& name,
                                             std::shared_ptr<LogAppender> appender) = 0;
  virtual void Close() = 0;
  template <class... A>
  void Debug(record::Format format, const A&... args) {
    if (!record::DebugEnabled()) return;
    Emit(LogLevel::kDebug, format, args...);
  }
  template <class... A>
  void Error(record::Format format, const A&... args) {
    Emit(LogLevel::kError, format, args...);
  }
  template <class... A>
  void Fatal(record::Format format, const A&... args) {
    const commons::text::Arg list[] = {commons::text::Arg(args)..., commons::text::Arg("")};
    FatalArgs(format, std::span(list, sizeof...(A)));
  }
  virtual void Flush() = 0;
  template <class... A>
  void Info(record::Format format, const A&... args) {
    Emit(LogLevel::kInfo, format, args...);
  }
  virtual commons::errors::Error ReloadConfig(const configenv::ExecutionConfig* config) = 0;
  template <class... A>
  void Warn(record::Format format, const A&... args) {
    Emit(LogLevel::kWarn, format, args...);
  }

  // Makes one record and hands it to every appender.
  virtual void Logf(LogLevel level, const record::Format& format,
                    std::span<const commons::text::Arg> args) = 0;
  // Hands a record made earlier (by a thread that could not wait for the
  // appenders) to every appender, as Logf does with the one it makes.
  virtual void Write(const record::LogRecordT& r) = 0;
  // Makes the FATAL record, then RunBeforeExit, hands the record to every
  // appender, Close, then the exit operation with status 1.
  virtual void FatalArgs(const record::Format& format,
                         std::span<const commons::text::Arg> args) = 0;

 private:
  template <class... A>
  void Emit(LogLevel level, const record::Format& format, const A&... args) {
    const commons::text::Arg list[] = {commons::text::Arg(args)..., commons::text::Arg("")};
    Logf(level, format, std::span(list, sizeof...(A)));
  }
};

// The logger registered under the name, made (without appenders) on first
// request. Loggers live until the process ends.
Logger& GetLogger(const std::string& name);

// A package's logger: taken by the package's start-up step (Take), or on
// first use when that step did not run. Constant-initialised, so a package
// may keep one at namespace scope whatever the order of start-up.
class PackageLogger {
 public:
  using NameFunc = std::string (*)();
  constexpr explicit PackageLogger(NameFunc name) : name_(name) {}
  void Take() { logger_.store(&GetLogger(name_()), std::memory_order_release); }
  Logger& operator()() {
    Logger* logger = logger_.load(std::memory_order_acquire);
    if (logger == nullptr) {
      logger = &GetLogger(name_());
      logger_.store(logger, std::memory_order_release);
    }
    return *logger;
  }

 private:
  NameFunc name_;
  std::atomic<Logger*> logger_{nullptr};
};

// The exit operation that FATAL calls: ends the process at once, without
// running static destructors while other threads may still be running.
// Tests replace it.
using ExitFunc = std::function<void(int)>;
void SetExitFunc(ExitFunc exit);

// What a FATAL, and every orderly end of the program, runs before it closes
// the appenders: a part of the process that holds records on their way to a
// logger hands them over, so that they leave with the last batch. It must
// return within a bounded time, since the exit waits for it. There is one;
// a later call replaces it.
void SetBeforeExit(std::function<void()> handOver);
void RunBeforeExit();

// The one implementation of Logger; exposed for tests only through GetLogger.
class loggerT final : public Logger {
 public:
  commons::errors::Error AddAppender(const std::string& name,
                                     std::shared_ptr<LogAppender> appender) override;
  void Close() override;
  void Flush() override;
  commons::errors::Error ReloadConfig(const configenv::ExecutionConfig* config) override;
  void Logf(LogLevel level, const record::Format& format,
            std::span<const commons::text::Arg> args) override;
  void Write(const record::LogRecordT& r) override;
  void FatalArgs(const record::Format& format, std::span<const commons::text::Arg> args) override;

 private:
  // Records pass under the shared side; appender changes take it exclusively.
  commons::sync::RWMutex appenderMapMu_;
  std::map<std::string, std::shared_ptr<LogAppender>> appenders_ GUARDED_BY(appenderMapMu_);
};

}  // namespace logging
