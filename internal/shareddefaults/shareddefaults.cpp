/*
 * Builds the default shared config and credentials paths from HOME, read through an injectable
 * lookup. The non-empty parts are joined with slashes and the result is cleaned as a path.
 */
#include "internal/shareddefaults/shareddefaults.h"

#include <initializer_list>

#include "commons/text/strings.h"

namespace kvo::shareddefaults {
namespace {

// Empty parts are skipped, so an empty HOME gives a relative path: {"", ".kvo", "config"} gives
// ".kvo/config". A join with no parts at all stays empty instead of going through CleanPath.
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
