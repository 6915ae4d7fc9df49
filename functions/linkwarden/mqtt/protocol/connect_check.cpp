/*
 * Decides the CONNACK code for a CONNECT, and turns codes and packet types into the texts that are
 * logged and reported. CheckConnect runs the protocol, identifier and certificate checks in that
 * order. Each failing check overwrites the code, so the last failure wins, while badProtocol still
 * records that the protocol check failed.
 */
#include "functions/linkwarden/mqtt/protocol/connect_check.h"

#include <algorithm>

namespace linkwarden::mqtt::protocol {

using mqttcodec::ConnackCode;

ConnectVerdict CheckConnect(const mqttcodec::Connect& c, std::string_view fingerprint,
                            const ClientCerts& certs) {
  ConnectVerdict v;
  // Names and levels are checked apart, so MQTT at level 3 and MQIsdp at level 4 also pass.
  const bool knownName = c.protocol_name == "MQTT" || c.protocol_name == "MQIsdp";
  const bool knownLevel = c.protocol_level == 3 || c.protocol_level == 4;
  if (!knownName || !knownLevel) {
    v.code = ConnackCode::kUnacceptableProtocolVersion;
    v.badProtocol = true;
  }
  // The certificate lookup below still runs after this. A listed 129-byte identifier with a
  // matching fingerprint keeps kIdentifierRejected, while an unlisted one ends as kNotAuthorized.
  if (c.client_id.empty() || c.client_id.size() > 128) v.code = ConnackCode::kIdentifierRejected;
  const auto it = certs.find(std::string(c.client_id));
  // The comparison is exact, so the uppercase form of a listed lowercase fingerprint does not
  // match.
  if (it == certs.end() ||
      std::find(it->second.begin(), it->second.end(), fingerprint) == it->second.end()) {
    v.code = ConnackCode::kNotAuthorized;
  }
  return v;
}

// The empty return after the switch covers a value outside the enumerators, as the Unknown name
// does in PacketTypeName.
std::string_view ConnectionRefusedText(ConnackCode code) {
  switch (code) {
    case ConnackCode::kAccepted:
      return "";
    case ConnackCode::kUnacceptableProtocolVersion:
      return "Connection Refused: unacceptable protocol version";
    case ConnackCode::kIdentifierRejected:
      return "Connection Refused: identifier rejected";
    case ConnackCode::kServerUnavailable:
      return "Connection Refused: server unavailable";
    case ConnackCode::kBadUsernameOrPassword:
      return "Connection Refused: bad user name or password";
    case ConnackCode::kNotAuthorized:
      return "Connection Refused: not authorized";
  }
  return "";
}

std::string_view PacketTypeName(mqttcodec::PacketType type) {
  using mqttcodec::PacketType;
  switch (type) {
    case PacketType::kConnect:
      return "*mqtt.Connect";
    case PacketType::kConnack:
      return "*mqtt.ConnAck";
    case PacketType::kPublish:
      return "*mqtt.Publish";
    case PacketType::kPuback:
      return "*mqtt.PubAck";
    case PacketType::kPubrec:
      return "*mqtt.PubRec";
    case PacketType::kPubrel:
      return "*mqtt.PubRel";
    case PacketType::kPubcomp:
      return "*mqtt.PubComp";
    case PacketType::kSubscribe:
      return "*mqtt.Subscribe";
    case PacketType::kSuback:
      return "*mqtt.SubAck";
    case PacketType::kUnsubscribe:
      return "*mqtt.Unsubscribe";
    case PacketType::kUnsuback:
      return "*mqtt.UnsubAck";
    case PacketType::kPingreq:
      return "*mqtt.PingReq";
    case PacketType::kPingresp:
      return "*mqtt.PingResp";
    case PacketType::kDisconnect:
      return "*mqtt.Disconnect";
  }
  return "*mqtt.Unknown";
}

}  // namespace linkwarden::mqtt::protocol
