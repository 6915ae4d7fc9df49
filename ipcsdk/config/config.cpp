/*
 * Keeps the process-wide logger name behind a mutex. Init always recomputes it from the
 * environment, while LoggerName computes it only while it is still unset and otherwise returns the
 * cached value.
 */
#include "ipcsdk/config/config.h"

#include <optional>

#include "commons/sync/mutex.h"
#include "logging/utils/utils.h"

namespace ipcsdk::config {
namespace {

struct State {
  commons::sync::Mutex mu;
  std::optional<std::string> loggerName GUARDED_BY(mu);
};

State& state() {
  // Never deleted, so it stays usable through static destruction.
  static State* s = new State;
  return *s;
}

}  // namespace

void Init() {
  State& s = state();
  commons::sync::MutexLock lock(s.mu);
  s.loggerName = logging::utils::GetLoggerNameFromFunctionKrnEnvVar(kDefaultLoggerName);
}

std::string LoggerName() {
  State& s = state();
  commons::sync::MutexLock lock(s.mu);
  if (!s.loggerName)
    s.loggerName = logging::utils::GetLoggerNameFromFunctionKrnEnvVar(kDefaultLoggerName);
  return *s.loggerName;
}

}  // namespace ipcsdk::config
