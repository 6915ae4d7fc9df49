#include "ipcsdk/config/config.h"

#include <mutex>
#include <optional>

#include "logging/utils/utils.h"

namespace ipcsdk::config {
namespace {

struct State {
  std::mutex mu;
  std::optional<std::string> loggerName;
};

State& state() {
  static State* s = new State;
  return *s;
}

}  // namespace

void Init() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.loggerName = logging::utils::GetLoggerNameFromFunctionKrnEnvVar(kDefaultLoggerName);
}

std::string LoggerName() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.loggerName)
    s.loggerName = logging::utils::GetLoggerNameFromFunctionKrnEnvVar(kDefaultLoggerName);
  return *s.loggerName;
}

}  // namespace ipcsdk::config
