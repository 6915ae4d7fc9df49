#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/packet.h"

namespace mqttcodec {

inline constexpr uint32_t kMaxRemainingLength = 268'435'455;
inline constexpr size_t kMaxFixedHeaderSize = 5;

struct FixedHeader {
  PacketType type = PacketType::kPingreq;
  uint8_t flags = 0;              // low nibble of the first byte
  uint32_t remaining_length = 0;  // body bytes that follow the header
  uint8_t header_size = 0;        // 2..5

  bool operator==(const FixedHeader&) const = default;
};

enum class ParseStatus : uint8_t { kOk, kNeedMore, kMalformed };

struct HeaderResult {
  ParseStatus status = ParseStatus::kNeedMore;
  FixedHeader header;  // meaningful with kOk
  Error error;         // set with kMalformed
};

// Reads the fixed header from the first bytes of a packet. The type and flags
// are judged from the first byte alone, so a bad packet is refused as early as
// possible. Never reads past prefix.
HeaderResult ParseFixedHeader(Bytes prefix);

// Checks the first byte of a packet: reserved types and the flags each type requires.
Error CheckTypeAndFlags(uint8_t first_byte);

// Number of bytes the remaining length takes on the wire (1..4); n <= kMaxRemainingLength.
size_t RemainingLengthSize(uint32_t n);

}  // namespace mqttcodec
