/*
 * Works out the fixed header of an MQTT packet from however many leading bytes have arrived.
 * CheckTypeAndFlags judges the first byte alone, refusing reserved types and flag nibbles the type
 * does not allow. ParseFixedHeader runs that check first, then decodes the remaining length seven
 * bits per byte. A prefix that is too short yields kNeedMore, so callers retry as bytes arrive.
 * RemainingLengthSize gives the width a given length takes on the wire.
 */
#include "libs/mqttcodec/fixed_header.h"

#include <string>

#include "commons/text/strings.h"

namespace mqttcodec {

namespace {

// PUBREL, SUBSCRIBE and UNSUBSCRIBE carry 0b0010; PUBLISH's flags are its own; the rest 0.
int RequiredFlags(PacketType type) {
  // -1 marks PUBLISH, whose dup, QoS and retain bits vary from packet to packet.
  switch (type) {
    case PacketType::kPublish:
      return -1;
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return 0x2;
    default:
      return 0;
  }
}

}  // namespace

Error CheckTypeAndFlags(uint8_t first_byte) {
  unsigned type = first_byte >> 4;
  unsigned flags = first_byte & 0xf;
  if (type == 0 || type == 15) {
    return MakeError(Errc::kReservedType, "reserved packet type " + std::to_string(type));
  }
  auto packet_type = static_cast<PacketType>(type);
  int required = RequiredFlags(packet_type);
  // For PUBLISH only the two QoS bits, bits 1 and 2, are checked, and a value of 3 is the one
  // combination refused.
  if (required < 0) {
    if (((flags >> 1) & 3) == 3) return MakeError(Errc::kInvalidFlags, "invalid QoS 3 for PUBLISH");
  } else if (flags != static_cast<unsigned>(required)) {
    return MakeError(Errc::kInvalidFlags, std::string("invalid flags 0x") +
                                              commons::text::HexDigit(flags) + " for " +
                                              std::string(TypeName(packet_type)));
  }
  return {};
}

HeaderResult ParseFixedHeader(Bytes prefix) {
  HeaderResult result;
  // An empty prefix keeps the default kNeedMore.
  if (prefix.empty()) return result;
  if (Error err = CheckTypeAndFlags(prefix[0])) {
    result.status = ParseStatus::kMalformed;
    result.error = std::move(err);
    return result;
  }
  uint32_t length = 0;
  for (size_t i = 1; i < kMaxFixedHeaderSize; ++i) {
    // Running out of bytes before a length byte without its continuation bit means more is needed,
    // not an error.
    if (i >= prefix.size()) return result;
    uint8_t byte = prefix[i];
    // The low group comes first: 0xff 0x7f gives 127 + (127 << 7) = 16383, with header_size 3.
    length |= static_cast<uint32_t>(byte & 0x7f) << (7 * (i - 1));
    if ((byte & 0x80) == 0) {
      result.status = ParseStatus::kOk;
      result.header =
          FixedHeader{static_cast<PacketType>(prefix[0] >> 4),
                      static_cast<uint8_t>(prefix[0] & 0xf), length, static_cast<uint8_t>(i + 1)};
      return result;
    }
  }
  // At most four length bytes; a continuation bit on the fourth means a broken or hostile peer.
  result.status = ParseStatus::kMalformed;
  result.error = MakeError(Errc::kMalformedRemainingLength, "malformed remaining length");
  return result;
}

// Each byte carries seven bits, so 127, 16383 and 2097151 are the largest lengths that fit in one,
// two and three bytes.
size_t RemainingLengthSize(uint32_t n) {
  if (n < 128) return 1;
  if (n < 16'384) return 2;
  if (n < 2'097'152) return 3;
  return 4;
}

}  // namespace mqttcodec
