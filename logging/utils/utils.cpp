#include "logging/utils/utils.h"

#include <cstdlib>

namespace logging::utils {

std::string GetLoggerNameFromFunctionKrnEnvVar(std::string_view defaultName) {
  const char* value = std::getenv("MY_FUNCTION_KRN");
  if (value == nullptr || *value == '\0') return std::string(defaultName);
  return value;
}

}  // namespace logging::utils
