#pragma once

#include <re2/re2.h>

namespace logging::rotator {

// The log-file name pattern, compiled once. Nothing writes log files yet.
const re2::RE2& LogFileNamePattern();

}  // namespace logging::rotator
