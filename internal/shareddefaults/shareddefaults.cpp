#include "internal/shareddefaults/shareddefaults.h"

#include <cstdlib>
#include <initializer_list>

#include "commons/text/strings.h"

namespace kvo::shareddefaults {
namespace {

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  return joined.empty() ? joined : commons::text::CleanPath(joined);
}

}  // namespace

const Getenv& ProcessEnv() {
  static const Getenv env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
  };
  return env;
}

std::string UserHomeDir(const Getenv& env) {
  return env("HOME");
}

std::string SharedCredentialsFilename(const Getenv& env) {
  return Join({UserHomeDir(env), ".kvo", "credentials"});
}

std::string SharedConfigFilename(const Getenv& env) {
  return Join({UserHomeDir(env), ".kvo", "config"});
}

}  // namespace kvo::shareddefaults
