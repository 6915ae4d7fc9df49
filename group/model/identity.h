#pragma once

#include <memory>
#include <string>

#include "group/platform/platform.h"

namespace group::model {

// The platform module of this process and the user and group its functions run under.
struct PlatformIdentity {
  std::unique_ptr<const platform::IPlatTesselConfiguration> Module;
  std::string TesselUserName;
  std::string TesselGroupName;
};

// Made on the first call, from any thread, and kept for the life of the process.
const PlatformIdentity& initPlatformIdentity();

}  // namespace group::model
