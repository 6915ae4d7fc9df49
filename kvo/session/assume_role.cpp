#include "kvo/kvoerr/kvoerr.h"
#include "kvo/session/session.h"
#include "kvo/session/shared_config.h"

namespace kvo::session {

// The assume-role provider is not in this build yet: credentials that report
// so when first asked, instead of signing with the source profile's keys.
std::shared_ptr<credentials::Credentials> assumeRoleCredentials(std::shared_ptr<Session>,
                                                                const assumeRoleConfig&,
                                                                const TokenProvider&) {
  return credentials::NewFromProvider(std::make_shared<credentials::ErrorProvider>(
      kvoerr::New("AssumeRoleProviderUnavailable", "assume role provider not available"),
      "AssumeRoleProvider"));
}

}  // namespace kvo::session
