/*
 * Table-driven checks of the CONNECT verdict and of the fixed texts. Each case builds a Connect
 * from a name, level and identifier and runs CheckConnect against one certificate map. It then
 * compares both the code and the badProtocol flag, and a failure names the case by name, level and
 * identifier length.
 */
#include "functions/linkwarden/mqtt/protocol/connect_check.h"

#include <gtest/gtest.h>

namespace linkwarden::mqtt::protocol {
namespace {

using mqttcodec::ConnackCode;

// Two distinct 64-character fingerprints. dev1 lists both, so either one is accepted for it.
const std::string kListedFp(64, 'a');
const std::string kOtherFp(64, 'b');

TEST(ConnectCheckTest, CodesInTheirOrder) {
  // Identifiers of 128 and 129 bytes are listed, so the length limit, not the lookup, decides
  // those cases.
  const ClientCerts certs = {{"dev1", {kOtherFp, kListedFp}},
                             {std::string(128, 'x'), {kListedFp}},
                             {std::string(129, 'y'), {kListedFp}}};
  // badProtocol is checked apart from the code. At level 5 with an unlisted fingerprint the code
  // becomes kNotAuthorized while the flag stays set.
  struct {
    std::string_view name;
    uint8_t level;
    std::string id;
    std::string fingerprint;
    ConnackCode want;
    bool badProtocol;
  } cases[] = {
      {"MQTT", 4, "dev1", kListedFp, ConnackCode::kAccepted, false},
      {"MQIsdp", 3, "dev1", kListedFp, ConnackCode::kAccepted, false},
      {"MQTT", 3, "dev1", kListedFp, ConnackCode::kAccepted, false},
      {"MQIsdp", 4, "dev1", kListedFp, ConnackCode::kAccepted, false},
      {"MQTT", 4, "dev1", kOtherFp, ConnackCode::kAccepted, false},  // either listed certificate
      {"MQTT", 5, "dev1", kListedFp, ConnackCode::kUnacceptableProtocolVersion, true},
      {"MQTT", 5, "dev1", std::string(64, 'c'), ConnackCode::kNotAuthorized, true},
      {"MQTX", 4, "dev1", kListedFp, ConnackCode::kUnacceptableProtocolVersion, true},
      {"MQTT", 4, std::string(128, 'x'), kListedFp, ConnackCode::kAccepted, false},
      {"MQTT", 4, std::string(129, 'y'), kListedFp, ConnackCode::kIdentifierRejected, false},
      {"MQTT", 4, "", kListedFp, ConnackCode::kNotAuthorized, false},
      {"MQTT", 4, "dev1", std::string(64, 'A'), ConnackCode::kNotAuthorized, false},
      {"MQTT", 4, "dev2", kListedFp, ConnackCode::kNotAuthorized, false},
  };
  for (const auto& c : cases) {
    mqttcodec::Connect connect;
    connect.protocol_name = c.name;
    connect.protocol_level = c.level;
    connect.client_id = c.id;
    const ConnectVerdict v = CheckConnect(connect, c.fingerprint, certs);
    EXPECT_EQ(v.code, c.want) << c.name << " " << int(c.level) << " " << c.id.size();
    EXPECT_EQ(v.badProtocol, c.badProtocol);
  }
}

// Spot checks of two refusal texts and of two type names whose casing differs from their
// enumerators.
TEST(ConnectCheckTest, RefusalTextsAndTypeNames) {
  EXPECT_EQ(ConnectionRefusedText(ConnackCode::kNotAuthorized),
            "Connection Refused: not authorized");
  EXPECT_EQ(ConnectionRefusedText(ConnackCode::kUnacceptableProtocolVersion),
            "Connection Refused: unacceptable protocol version");
  EXPECT_EQ(PacketTypeName(mqttcodec::PacketType::kPuback), "*mqtt.PubAck");
  EXPECT_EQ(PacketTypeName(mqttcodec::PacketType::kUnsuback), "*mqtt.UnsubAck");
}

}  // namespace
}  // namespace linkwarden::mqtt::protocol
