#pragma once

// Internal: the CONNECT rules that decoding and encoding share.

#include <cstdint>

#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/packet.h"

namespace mqttcodec::connect_rules {

inline constexpr uint8_t kReserved = 0x01;
inline constexpr uint8_t kCleanSession = 0x02;
inline constexpr uint8_t kWill = 0x04;
inline constexpr uint8_t kWillRetain = 0x20;
inline constexpr uint8_t kPassword = 0x40;
inline constexpr uint8_t kUsername = 0x80;

// Levels 3 (3.1) and 4 (3.1.1) are the ones this layout belongs to. Any other
// level is read leniently so that the server still gets a Connect to refuse.
inline bool KnownLevel(uint8_t level) {
  return level == 3 || level == 4;
}

uint8_t FlagsByte(const Connect& connect);

// The reserved bit must be 0 (3.1.1 disconnects on it, and so does MQTT 5, so
// it is refused at every level), will QoS at most 2, will QoS and retain only
// with a will, and at the known levels a password only with a username
// (MQTT 5 allows a password alone, so other levels keep it for the server).
Error CheckFlags(uint8_t level, uint8_t flags);

}  // namespace mqttcodec::connect_rules
