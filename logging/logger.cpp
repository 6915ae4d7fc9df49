/*
 * Keeps a process-wide registry from name to logger and the process-wide exit hooks, and
 * implements loggerT, which hands each record to its named appenders. GetLogger looks a name up
 * under the registry's shared lock and creates a logger only under its exclusive lock. Within a
 * logger, records pass under the shared side of the appender lock, while adding, closing and
 * reloading take it exclusively, so Close never runs beside a LogAppend. A FATAL builds its
 * record, runs the before-exit hand-over, writes the record, closes every appender, then calls the
 * exit operation.
 */
#include "logging/logger.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "commons/sync/mutex.h"

namespace logging {
namespace {

struct Registry {
  commons::sync::RWMutex mu;
  std::map<std::string, Logger*> loggers GUARDED_BY(mu);
};

// Never destroyed: loggers are used by threads that outlive static destruction.
Registry& loggerRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

struct Exit {
  commons::sync::Mutex mu;
  // The default flushes every C stream, then _Exit ends the process without atexit handlers or
  // static destructors.
  ExitFunc func GUARDED_BY(mu) = [](int status) {
    std::fflush(nullptr);
    std::_Exit(status);
  };
  std::function<void()> before GUARDED_BY(mu);
};

Exit& exitState() {
  static Exit* exit = new Exit;
  return *exit;
}

Logger* loggerExists(const std::string& name) {
  auto& r = loggerRegistry();
  commons::sync::ReaderLock lock(r.mu);
  auto it = r.loggers.find(name);
  return it == r.loggers.end() ? nullptr : it->second;
}

Logger& createLogger(const std::string& name) {
  auto& r = loggerRegistry();
  commons::sync::WriterLock lock(r.mu);
  // Looked up again under the exclusive lock so that two first requests for
  // one name can never make two loggers.
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return *it->second;
  // Never deleted: callers keep references for the life of the process.
  Logger* logger = new loggerT;
  r.loggers[name] = logger;
  return *logger;
}

}  // namespace

Logger& GetLogger(const std::string& name) {
  if (Logger* logger = loggerExists(name)) return *logger;
  return createLogger(name);
}

void SetExitFunc(ExitFunc exit) {
  Exit& e = exitState();
  commons::sync::MutexLock lock(e.mu);
  e.func = std::move(exit);
}

void SetBeforeExit(std::function<void()> handOver) {
  Exit& e = exitState();
  commons::sync::MutexLock lock(e.mu);
  e.before = std::move(handOver);
}

void RunBeforeExit() {
  std::function<void()> before;
  {
    Exit& e = exitState();
    commons::sync::MutexLock lock(e.mu);
    // Copied out so that the hand-over runs without e.mu held and may itself call SetBeforeExit or
    // SetExitFunc.
    before = e.before;
  }
  if (before) before();
}

commons::errors::Error loggerT::AddAppender(const std::string& name,
                                            std::shared_ptr<LogAppender> appender) {
  commons::sync::WriterLock lock(appenderMapMu_);
  if (name.empty()) return commons::errors::New("logger name should not be empty");
  if (!appender)
    return commons::text::Errorf("unable to add appender %s because nil is given", name);
  // A second appender under the same name replaces the first without closing or flushing it.
  appenders_[name] = std::move(appender);
  return {};
}

void loggerT::Close() {
  commons::sync::WriterLock lock(appenderMapMu_);
  // Erasing as it goes leaves the map empty, so later records reach no appender.
  for (auto it = appenders_.begin(); it != appenders_.end(); it = appenders_.erase(it)) {
    it->second->Close();
  }
}

void loggerT::Flush() {
  commons::sync::ReaderLock lock(appenderMapMu_);
  for (auto& [name, appender] : appenders_) appender->Flush();
}

commons::errors::Error loggerT::ReloadConfig(const configenv::ExecutionConfig* config) {
  commons::sync::WriterLock lock(appenderMapMu_);
  std::string failures;
  // Every appender is tried even after one fails, and std::map visits the names in sorted order.
  for (auto& [name, appender] : appenders_) {
    if (auto err = appender->ReloadConfig(config)) {
      failures += commons::text::Format("[name: %s, error: %v] ", name, err);
    }
  }
  if (failures.empty()) return {};
  return commons::errors::New("failed to reload the following appenders, " + failures);
}

void loggerT::Logf(LogLevel level, const record::Format& format,
                   std::span<const commons::text::Arg> args) {
  commons::sync::ReaderLock lock(appenderMapMu_);
  // Nobody would see the record: skip formatting it.
  if (appenders_.empty()) return;
  // Made once and shared by every appender, so all of them see the same time and text.
  const record::LogRecordT r = record::CreateLogRecord(format.caller, level, format.text, args);
  for (auto& [name, appender] : appenders_) appender->LogAppend(r);
}

void loggerT::Write(const record::LogRecordT& r) {
  commons::sync::ReaderLock lock(appenderMapMu_);
  for (auto& [name, appender] : appenders_) appender->LogAppend(r);
}

void loggerT::FatalArgs(const record::Format& format, std::span<const commons::text::Arg> args) {
  // Stamped at the call, like every record: the hand-over below may wait.
  const record::LogRecordT r =
      record::CreateLogRecord(format.caller, LogLevel::kFatal, format.text, args);
  // Records made before this one, and held elsewhere, go first.
  RunBeforeExit();
  Write(r);
  Close();
  ExitFunc exit;
  {
    Exit& e = exitState();
    commons::sync::MutexLock lock(e.mu);
    // Called outside the lock, so an exit operation that returns leaves e.mu free.
    exit = e.func;
  }
  exit(1);
}

}  // namespace logging
