/*
 * Names packet types and compares the two records whose span fields need byte-wise equality. Both
 * operator== overloads compare every field and use SameBytes for spans, so two views into
 * different buffers are equal when their bytes are.
 */
#include "libs/mqttcodec/packet.h"

#include <algorithm>
#include <array>

namespace mqttcodec {

namespace {

bool SameBytes(Bytes a, Bytes b) {
  return std::ranges::equal(a, b);
}

}  // namespace

std::string_view TypeName(PacketType type) {
  static constexpr std::array<std::string_view, 16> kNames = {
      "RESERVED", "CONNECT",  "CONNACK",    "PUBLISH", "PUBACK",      "PUBREC",
      "PUBREL",   "PUBCOMP",  "SUBSCRIBE",  "SUBACK",  "UNSUBSCRIBE", "UNSUBACK",
      "PINGREQ",  "PINGRESP", "DISCONNECT", "RESERVED"};
  // Any value of 16 or more is named RESERVED instead of indexing past the array.
  auto index = static_cast<size_t>(type);
  return index < kNames.size() ? kNames[index] : "RESERVED";
}

bool operator==(const Connect& a, const Connect& b) {
  return a.protocol_name == b.protocol_name && a.protocol_level == b.protocol_level &&
         a.clean_session == b.clean_session && a.will_flag == b.will_flag &&
         a.will_qos == b.will_qos && a.will_retain == b.will_retain &&
         a.username_flag == b.username_flag && a.password_flag == b.password_flag &&
         a.keep_alive == b.keep_alive && a.client_id == b.client_id &&
         a.will_topic == b.will_topic && SameBytes(a.will_message, b.will_message) &&
         a.username == b.username && SameBytes(a.password, b.password);
}

// Payload bytes are compared, not pointers, so a PUBLISH that is encoded and decoded again equals
// the original.
bool operator==(const Publish& a, const Publish& b) {
  return a.dup == b.dup && a.qos == b.qos && a.retain == b.retain && a.topic == b.topic &&
         a.packet_id == b.packet_id && SameBytes(a.payload, b.payload);
}

}  // namespace mqttcodec
