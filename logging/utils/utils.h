#pragma once

#include <string>
#include <string_view>

namespace logging::utils {

// The logger name of a component: MY_FUNCTION_KRN, or the given default when
// that variable is unset or empty, so that with it set every component of a
// function process shares one logger.
std::string GetLoggerNameFromFunctionKrnEnvVar(std::string_view defaultName);

}  // namespace logging::utils
