#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/stream_decoder.h"

namespace mqttcodec {

// Blocking read: fills up to size bytes and returns how many (> 0), 0 at the
// end of the stream, or < 0 on failure. It should retry interrupted reads itself.
using ReadFunc = std::function<long(void* buffer, size_t size)>;

struct ReadResult {
  Frame frame;  // decode with DecodeBody(frame.header, frame.body)
  Error error;  // kClosed when the stream ended cleanly before a packet
};

// Reads exactly one packet for the blocking peers of tests and the fuzzer,
// never a byte past it. A body over max_remaining_length is refused from its header;
// the buffer grows only with bytes that have arrived.
ReadResult ReadPacket(const ReadFunc& read, uint32_t max_remaining_length);

}  // namespace mqttcodec
