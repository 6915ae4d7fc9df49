/*
 * Builds log records: the message is always formatted, and the caller's file base name and line
 * are added only while the process-wide debug switch is on.
 */
#include "logging/record/record.h"

#include <atomic>

namespace logging::record {
namespace {

std::atomic<bool>& DebugSwitch() {
  static std::atomic<bool> on{false};
  return on;
}

}  // namespace

bool DebugEnabled() {
  return DebugSwitch().load(std::memory_order_relaxed);
}
void SetDebugEnabled(bool on) {
  DebugSwitch().store(on, std::memory_order_relaxed);
}

std::pair<std::string, int> transformCallerResults(std::string_view file, int line, bool found) {
  if (!found) return {"???", 1};
  // Example: "/a/b/conn.cpp" gives "conn.cpp"; without a slash the whole name is kept.
  const size_t slash = file.rfind('/');
  return {std::string(slash == std::string_view::npos ? file : file.substr(slash + 1)), line};
}

LogRecordT CreateLogRecord(const Caller& caller, LogLevel level, std::string_view format,
                           std::span<const commons::text::Arg> args) {
  LogRecordT r{level, std::chrono::system_clock::now(), "", 0,
               commons::text::FormatArgs(format, args)};
  if (DebugEnabled()) {
    auto [source, line] =
        transformCallerResults(caller.file, static_cast<int>(caller.line), !caller.file.empty());
    r.Source = std::move(source);
    r.Line = line;
  }
  return r;
}

}  // namespace logging::record
