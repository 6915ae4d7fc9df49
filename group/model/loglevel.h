/*
 * Declares a log level that wraps an integer, with named values, conversion to text and equality.
 */
#pragma once

#include <cstdint>
#include <string>

namespace group::model {

// Severity of a log record: TRACE 1 .. FATAL 6.
class LogLevel {
 public:
  enum Value : int64_t { TRACE = 1, DEBUG = 2, INFO = 3, WARN = 4, ERROR = 5, FATAL = 6 };
  // Defaults to TRACE, so a default-built level always has a name.
  constexpr LogLevel(Value v = TRACE) : v_(v) {}
  constexpr int64_t value() const { return v_; }
  std::string String() const;
  friend constexpr bool operator==(LogLevel a, LogLevel b) { return a.v_ == b.v_; }

 private:
  int64_t v_;
};

}  // namespace group::model
