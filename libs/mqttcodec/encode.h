#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/packet.h"

namespace mqttcodec {

// Appends the packet to out. A record that would not decode (a string over
// 65535 bytes, text that is not UTF-8, QoS 3, packet id 0, no filters, more
// than 268,435,455 body bytes, ...) is an error, and then nothing is appended.
Error Encode(const Packet& packet, std::vector<uint8_t>& out);
Error Encode(const Packet& packet, std::string& out);

// Appends only a PUBLISH's fixed header, topic and packet id; the remaining
// length counts the payload, which the caller writes next from its own buffer
// (a scatter write, so the payload is never copied into out).
Error EncodePublishHeader(const Publish& publish, std::vector<uint8_t>& out);
Error EncodePublishHeader(const Publish& publish, std::string& out);

struct SizeResult {
  size_t size = 0;  // whole packet, header included
  Error error;
};

SizeResult EncodedSize(const Packet& packet);

}  // namespace mqttcodec
