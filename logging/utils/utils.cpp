/*
 * Reads MY_FUNCTION_KRN through Getenv and returns the default whenever the result is empty.
 */
#include "logging/utils/utils.h"

#include "commons/text/env.h"

namespace logging::utils {

std::string GetLoggerNameFromFunctionKrnEnvVar(std::string_view defaultName) {
  std::string value = commons::text::Getenv("MY_FUNCTION_KRN");
  if (value.empty()) return std::string(defaultName);
  return value;
}

}  // namespace logging::utils
