#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libs/mqttcodec/mqttcodec.h"

namespace linkwarden::mqtt::protocol {

// Thing name to the fingerprints permitted for it, in group-document order.
using ClientCerts = std::map<std::string, std::vector<std::string>>;

struct ConnectVerdict {
  mqttcodec::ConnackCode code = mqttcodec::ConnackCode::kAccepted;
  bool badProtocol = false;  // the protocol check failed (a later check may have replaced its code)
};

// The CONNECT checks in their order; a later failing check replaces the code
// of an earlier one. The client identifier is looked up as a thing name and
// the fingerprint compared exactly (lowercase hexadecimal).
ConnectVerdict CheckConnect(const mqttcodec::Connect& connect, std::string_view fingerprint,
                            const ClientCerts& certs);

// "Connection Refused: ..." for codes 1 to 5, empty for 0.
std::string_view ConnectionRefusedText(mqttcodec::ConnackCode code);

// The type name a reader reports for an unexpected packet: "*mqtt.PubAck".
std::string_view PacketTypeName(mqttcodec::PacketType type);

}  // namespace linkwarden::mqtt::protocol
