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
//
// CONNECT uses the 3.1/3.1.1 layout whatever its protocol name and level, and
// ignores bytes after its last field. At levels 3 and 4 a field that does not
// fit is an error; at any other level (an MQTT 5 CONNECT, say) the fields are
// read as far as they fit and the rest stay empty, so the server can still
// answer with "unacceptable protocol version".
DecodeResult DecodeBody(const FixedHeader& header, Bytes body);

// For a type whose body has one length (CONNACK, the acknowledgements with
// a packet identifier only, PINGREQ, PINGRESP, DISCONNECT): the error when
// the header declares another. Absent for every other type. Known from the
// fixed header alone, so a reader can refuse the packet before its body.
Error CheckFixedLength(const FixedHeader& header);

struct PacketResult {
  Packet packet;
  size_t size = 0;  // bytes the packet took, header included
  Error error;
};

// Decodes the packet at the start of data (which may hold more after it).
// Fewer bytes than the packet needs is the error kIncomplete.
PacketResult DecodePacket(Bytes data);

}  // namespace mqttcodec
