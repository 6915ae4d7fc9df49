#pragma once

#include <string>

// Settings of the IPC client library.
namespace ipcsdk::config {

// The library's logger name when MY_FUNCTION_KRN is empty.
inline constexpr const char* kDefaultLoggerName = "tessel_runtime";

// Computes the logger name from the environment; start-up calls it before
// the IPC client and the function runtime take their logger.
void Init();

// MY_FUNCTION_KRN, or kDefaultLoggerName when that is unset or empty;
// computed on first use when Init was not called.
std::string LoggerName();

}  // namespace ipcsdk::config
