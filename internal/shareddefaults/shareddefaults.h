#pragma once

#include <string>

#include "commons/text/env.h"

// Where the shared configuration and credentials files lie by default.
namespace kvo::shareddefaults {

// One environment variable's value, empty when unset. Tests pass their own
// instead of changing the process environment under running threads.
using Getenv = commons::text::Env;

// The process environment, read afresh on every call.
using commons::text::ProcessEnv;

// HOME, or an empty text.
std::string UserHomeDir(const Getenv& env = ProcessEnv());
// HOME/.kvo/credentials and HOME/.kvo/config, cleaned; relative to the working
// directory when HOME is empty.
std::string SharedCredentialsFilename(const Getenv& env = ProcessEnv());
std::string SharedConfigFilename(const Getenv& env = ProcessEnv());

}  // namespace kvo::shareddefaults
