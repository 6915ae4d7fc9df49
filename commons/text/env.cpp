/*
 * Reads the process environment afresh on each call. LookupEnv keeps unset apart from empty,
 * Getenv folds both into empty text, and ProcessEnv shares one Env.
 */
#include "commons/text/env.h"

#include <cstdlib>

namespace commons::text {

std::optional<std::string> LookupEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Getenv(std::string_view name) {
  return LookupEnv(name).value_or("");
}

const Env& ProcessEnv() {
  static const Env* env = new Env([](std::string_view name) { return Getenv(name); });
  return *env;
}

}  // namespace commons::text
