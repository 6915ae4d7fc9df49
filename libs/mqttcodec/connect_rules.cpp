/*
 * Builds and checks the CONNECT flags byte. The encoder checks the byte it builds from a record,
 * and the decoder checks the byte it read, so both refuse the same combinations.
 */
#include "libs/mqttcodec/connect_rules.h"

#include <string>

namespace mqttcodec::connect_rules {

uint8_t FlagsByte(const Connect& c) {
  // Masking keeps only two bits of will_qos. Every flag set with QoS 2 gives
  // 0x02|0x04|0x10|0x20|0x40|0x80 = 0xf6.
  uint8_t flags = static_cast<uint8_t>((c.will_qos & 3) << 3);
  if (c.clean_session) flags |= kCleanSession;
  if (c.will_flag) flags |= kWill;
  if (c.will_retain) flags |= kWillRetain;
  if (c.password_flag) flags |= kPassword;
  if (c.username_flag) flags |= kUsername;
  return flags;
}

Error CheckFlags(uint8_t level, uint8_t flags) {
  unsigned will_qos = (flags >> 3) & 3;
  if (flags & kReserved) {
    return MakeError(Errc::kInvalidConnectFlags, "reserved CONNECT flag is set");
  }
  if (will_qos == 3) return MakeError(Errc::kInvalidConnectFlags, "invalid will QoS 3 in CONNECT");
  if (!(flags & kWill) && (will_qos != 0 || (flags & kWillRetain))) {
    return MakeError(Errc::kInvalidConnectFlags,
                     "will QoS or retain set without a will in CONNECT");
  }
  if (KnownLevel(level) && (flags & kPassword) && !(flags & kUsername)) {
    return MakeError(Errc::kInvalidConnectFlags, "password without a username in CONNECT");
  }
  return {};
}

}  // namespace mqttcodec::connect_rules
