#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commons/text/format.h"
#include "group/model/types.h"

namespace logging::record {

using group::model::LogLevel;

// One log record; made once, then only read by the appenders it is handed to.
struct LogRecordT {
  LogLevel Severity;
  std::chrono::system_clock::time_point Created;
  std::string Source;  // base name of the logging source file; empty unless debugging
  int Line = 0;        // 0 unless debugging
  std::string Message;
};

// The process-wide debug switch. Nothing in the system turns it on; with it
// off, records carry no caller position, lines have their short form and
// DEBUG records are never made. Tests turn it on to see the long forms.
bool DebugEnabled();
void SetDebugEnabled(bool on);

// Where a record is logged from. Taken with the compiler builtins rather
// than std::source_location, which clang-14 cannot build with libstdc++.
struct Caller {
  std::string_view file;
  unsigned line = 0;
};

// A format text together with the position of the code that logs it.
struct Format {
  std::string_view text;
  Caller caller;

  template <class S>
  requires std::convertible_to<const S&, std::string_view> Format(
      const S& s, const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
      : text(s), caller{file, line} {}
};

LogRecordT CreateLogRecord(const Caller& caller, LogLevel level, std::string_view format,
                           std::span<const commons::text::Arg> args);

// The file's base name and the line, or "???" and 1 when the caller is unknown.
std::pair<std::string, int> transformCallerResults(std::string_view file, int line, bool found);

}  // namespace logging::record
