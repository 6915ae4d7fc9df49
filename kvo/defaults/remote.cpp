#include "kvo/defaults/defaults.h"
#include "kvo/kvoerr/kvoerr.h"

namespace kvo::defaults {

// The credentials-endpoint and instance-role providers are not in this
// build yet; a chain that reaches them reports so instead of asking anyone.
std::shared_ptr<credentials::Provider> httpCredProvider(kvo::Config, request::Handlers,
                                                        const std::string&) {
  return std::make_shared<credentials::ErrorProvider>(
      kvoerr::New("CredentialsEndpointError", "credentials endpoint provider not available"),
      "CredentialsEndpointProvider");
}

std::shared_ptr<credentials::Provider> qovRoleProvider(kvo::Config, request::Handlers) {
  return std::make_shared<credentials::ErrorProvider>(
      kvoerr::New("QOVRoleRequestError", "instance role provider not available"),
      "QOVRoleProvider");
}

}  // namespace kvo::defaults
