#pragma once

#include <string>

#include "logging/record/record.h"

namespace logging::formatter {

// "[LEVEL]-message", or "[LEVEL]-file:line,message" while debugging. The
// message goes in unchanged, line breaks included; no line end is added.
std::string FormatLocallanternMessage(const record::LogRecordT& record);

}  // namespace logging::formatter
