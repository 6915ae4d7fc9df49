/*
 * Makes credentials for assuming a role described by shared config, using the given session to
 * make the call. Optional settings are copied onto the provider only when the config has them. The
 * token provider is passed only when an MFA serial is set.
 */
#include "kvo/credentials/tkrcreds/tkrcreds.h"
#include "kvo/session/session.h"
#include "kvo/session/shared_config.h"

namespace kvo::session {

std::shared_ptr<credentials::Credentials> assumeRoleCredentials(
    std::shared_ptr<Session> roleSession, const assumeRoleConfig& role,
    const TokenProvider& tokenProvider) {
  using credentials::tkrcreds::AssumeRoleProvider;
  // The lambda copies role and tokenProvider, so it stays valid even if it runs after this
  // function returns.
  return credentials::tkrcreds::NewCredentials(*roleSession, role.RoleKRN,
                                               {[role, tokenProvider](AssumeRoleProvider& p) {
                                                 p.RoleSessionName = role.RoleSessionName;
                                                 if (!role.ExternalID.empty())
                                                   p.ExternalID = role.ExternalID;
                                                 // Serial and token provider go together; without a
                                                 // serial, no token is asked for.
                                                 if (!role.MFASerial.empty()) {
                                                   p.SerialNumber = role.MFASerial;
                                                   p.TokenProvider = tokenProvider;
                                                 }
                                               }});
}

}  // namespace kvo::session
