#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The one way the system reads its environment.
namespace commons::text {

// The value of an environment variable, nothing when it is unset.
std::optional<std::string> LookupEnv(std::string_view name);
// The value, or an empty text when it is unset.
std::string Getenv(std::string_view name);

// A reader of the environment, for code that takes it as a parameter: tests
// pass their own instead of changing the process environment under running
// threads.
using Env = std::function<std::string(std::string_view name)>;
// Getenv, read afresh on every call.
const Env& ProcessEnv();

}  // namespace commons::text
