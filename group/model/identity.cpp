/*
 * Builds the process-wide identity once, as a function-local static, from the Linux configuration
 * module and the user and group names that module gives.
 */
#include "group/model/identity.h"

namespace group::model {

const PlatformIdentity& initPlatformIdentity() {
  static const PlatformIdentity identity = [] {
    PlatformIdentity made;
    made.Module = std::make_unique<const platform::linuxOsTesselConfigurationModule>();
    made.TesselUserName = made.Module->GetTesselUserName();
    made.TesselGroupName = made.Module->GetTesselGroupName();
    return made;
  }();
  return identity;
}

}  // namespace group::model
