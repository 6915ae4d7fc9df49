/*
 * Compiles the log-file name pattern once and never frees it.
 */
#include "logging/rotator/rotator.h"

namespace logging::rotator {

const re2::RE2& LogFileNamePattern() {
  static const re2::RE2* pattern = new re2::RE2(R"(^[\w-]+\.log$)");
  return *pattern;
}

}  // namespace logging::rotator
