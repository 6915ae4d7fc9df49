#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mqttcodec {

// What went wrong, for callers that act on the kind (close quietly, answer, log).
enum class Errc : uint8_t {
  kOk = 0,
  kMalformedRemainingLength,  // a fifth length byte
  kReservedType,              // packet type 0 or 15
  kInvalidFlags,              // fixed-header flags wrong for the type, or PUBLISH QoS 3
  kRunsPastEnd,               // a field or string runs past the end of the packet
  kBadLength,                 // remaining length wrong for a fixed-size packet
  kInvalidUtf8,               // a text field that is not well-formed UTF-8 or holds U+0000
  kZeroPacketId,              // packet identifier 0 where one is required
  kNoTopics,                  // SUBSCRIBE/UNSUBSCRIBE/SUBACK without entries
  kInvalidConnectFlags,       // reserved bit, will QoS 3, will QoS/retain without will, ...
  kInvalidQos,                // a requested QoS or return code out of range
  kIncomplete,                // fewer bytes than the packet declares
  kRefused,                   // the caller's admission refused the packet
  kTooLarge,                  // over the caller's size limit, or not encodable
  kStringTooLong,             // more than 65535 bytes for a length-prefixed field
  kClosed,                    // the peer closed before a packet started
  kTruncated,                 // the peer closed in the middle of a packet
  kReadFailed,                // the read function reported an error
};

// Absent on success (code kOk, empty text); the text is meant for logs.
struct Error {
  Errc code = Errc::kOk;
  std::string text;

  explicit operator bool() const { return code != Errc::kOk; }
};

Error MakeError(Errc code, std::string text);

}  // namespace mqttcodec
