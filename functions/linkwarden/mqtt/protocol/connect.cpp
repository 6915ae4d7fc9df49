#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

// Parse, check, then either the refusal or the registration; the answer to
// an accepted CONNECT comes once the registration is done (Registered).
Actions HandleConnect(const mqttcodec::Frame& frame, const ClientCerts& certs,
                      const std::string& fingerprint, const std::string& remote) {
  const ParsedConnect parsed = ParseConnect(frame);
  if (parsed.decoded.error) return {Malformed(parsed.decoded.error)};
  const mqttcodec::Connect& c = *parsed.connect();
  const ConnectVerdict verdict = CheckConnect(c, fingerprint, certs);
  if (verdict.badProtocol) {
    log().Debug(
        "The connection request is rejected as the protocol and version are not supported. "
        "Protocol name: %s "
        "version %d",
        c.protocol_name, c.protocol_level);
  }
  log().Debug("Checking if fingerprint %s is valid for clientID %s", fingerprint, c.client_id);
  if (verdict.code != mqttcodec::ConnackCode::kAccepted) return RefuseConnect(verdict.code, remote);
  std::string clientId(c.client_id);
  log().Debug("New MQTT client is connected from %v as %v (c%v, k%v).", remote, clientId,
              c.clean_session ? 1 : 0, c.keep_alive);
  return {Register{std::move(clientId)}};
}

}  // namespace linkwarden::mqtt::protocol
