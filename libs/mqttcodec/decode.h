#pragma once

#include <cstddef>

#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/fixed_header.h"
#include "libs/mqttcodec/packet.h"

namespace mqttcodec {

struct DecodeResult {
  Packet packet;  // meaningful when error is absent
  Error error;
};

// Decodes a body: exactly header.remaining_length bytes. The record's views
// point into body, so body must outlive it; a PUBLISH payload is never copied.
DecodeResult DecodeBody(const FixedHeader& header, Bytes body);

struct PacketResult {
  Packet packet;
  size_t size = 0;  // bytes the packet took, header included
  Error error;
};

// Decodes the packet at the start of data (which may hold more after it).
// Fewer bytes than the packet needs is the error kIncomplete.
PacketResult DecodePacket(Bytes data);

}  // namespace mqttcodec
