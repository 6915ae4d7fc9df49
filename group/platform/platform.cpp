/*
 * Answers the Linux module's user and group queries with fixed names, the same on every call.
 */
#include "group/platform/platform.h"

namespace group::platform {

std::string linuxOsTesselConfigurationModule::GetTesselGroupName() const {
  return "dwc_group";
}

std::string linuxOsTesselConfigurationModule::GetTesselUserName() const {
  return "dwc_user";
}

}  // namespace group::platform
