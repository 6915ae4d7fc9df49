#include "functions/linkwarden/mqtt/protocol/steps.h"

namespace linkwarden::mqtt::protocol {

// A refused CONNECT changes no table: the device learns why from the code
// alone, and the CONNACK is still written before the connection closes.
Actions RefuseConnect(mqttcodec::ConnackCode code, const std::string& remote) {
  log().Debug("Connection refused for %v: %v", remote, ConnectionRefusedText(code));
  return {Encoded(mqttcodec::Connack{false, code}), Close{}};
}

Send AcceptConnect() {
  return Encoded(mqttcodec::Connack{false, mqttcodec::ConnackCode::kAccepted});
}

}  // namespace linkwarden::mqtt::protocol
