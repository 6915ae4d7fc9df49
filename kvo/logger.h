#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "commons/text/format.h"

namespace kvo {

// Debug output level: 0x1000 is debug, the low bits add kinds of output.
struct LogLevelType {
  uint64_t value = 0;

  // Every bit of v is set in this level.
  constexpr bool Matches(LogLevelType v) const { return (value & v.value) == v.value; }
  // Not below v, compared as unsigned numbers.
  constexpr bool AtLeast(LogLevelType v) const { return value >= v.value; }
  constexpr LogLevelType operator|(LogLevelType o) const { return {value | o.value}; }
  constexpr bool operator==(const LogLevelType&) const = default;
};

inline constexpr LogLevelType LevelOff{0};
inline constexpr LogLevelType LevelDebug{0x1000};
inline constexpr LogLevelType LevelDebugSigning{0x1001};
inline constexpr LogLevelType LevelDebugHTTPBody{0x1002};
inline constexpr LogLevelType LevelDebugRetries{0x1004};
inline constexpr LogLevelType LevelDebugRequestErrors{0x1008};

// Where debug output goes; each call is one entry made of the values'
// text forms.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(const std::vector<std::string>& values) = 0;
};

// Each value in its %v form.
template <class... A>
void LogValues(Logger& logger, const A&... values) {
  logger.Log({commons::text::Format("%v", values)...});
}

// Writes "YYYY/MM/DD hh:mm:ss " and the values joined by blanks as one line
// to standard output, with one write so lines of threads do not mix.
std::shared_ptr<Logger> NewDefaultLogger();

}  // namespace kvo
