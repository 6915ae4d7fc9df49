/*
 * Reads one whole packet through a blocking read function. ReadHeader pulls the fixed header one
 * byte at a time and asks ParseFixedHeader after each byte, so nothing past the header is
 * consumed. ReadPacket then checks the declared length against the caller's limit and reads the
 * body, growing the buffer only as bytes arrive. ReadSome turns each return of the read function
 * into success or an error kind.
 */
#include "libs/mqttcodec/read_packet.h"

#include <algorithm>
#include <string>

namespace mqttcodec {

namespace {

constexpr size_t kFirstRead = 4096;

// Reads into buffer; an error when the stream ends or fails first.
Error ReadSome(const ReadFunc& read, uint8_t* buffer, size_t size, bool started, size_t& got) {
  long n = read(buffer, size);
  // A count larger than size is reported below as a failed read.
  if (n > 0 && static_cast<size_t>(n) <= size) {
    got = static_cast<size_t>(n);
    return {};
  }
  if (n == 0) {
    // started separates a clean close between packets (kClosed) from a close inside a packet
    // (kTruncated).
    if (!started) return MakeError(Errc::kClosed, "connection closed");
    return MakeError(Errc::kTruncated, "connection closed in the middle of a packet");
  }
  if (n > 0) return MakeError(Errc::kReadFailed, "read returned more bytes than asked for");
  return MakeError(Errc::kReadFailed, "read failed");
}

Error ReadHeader(const ReadFunc& read, FixedHeader& header) {
  uint8_t bytes[kMaxFixedHeaderSize];
  for (size_t n = 0; n < kMaxFixedHeaderSize;) {
    size_t got = 0;
    if (Error err = ReadSome(read, bytes + n, 1, n > 0, got)) return err;
    ++n;
    HeaderResult head = ParseFixedHeader(Bytes(bytes, n));
    if (head.status == ParseStatus::kMalformed) return std::move(head.error);
    if (head.status == ParseStatus::kOk) {
      header = head.header;
      return {};
    }
  }
  return MakeError(Errc::kMalformedRemainingLength, "malformed remaining length");
}

}  // namespace

ReadResult ReadPacket(const ReadFunc& read, uint32_t max_remaining_length) {
  ReadResult result;
  FixedHeader& header = result.frame.header;
  if (Error err = ReadHeader(read, header)) return {{}, std::move(err)};
  // The limit is checked from the header alone, before any body memory is allocated.
  if (header.remaining_length > max_remaining_length) {
    return {{},
            MakeError(Errc::kTooLarge, std::string(TypeName(header.type)) + " of " +
                                           std::to_string(header.remaining_length) +
                                           " bytes is over the limit of " +
                                           std::to_string(max_remaining_length))};
  }
  std::vector<uint8_t>& body = result.frame.body;
  while (body.size() < header.remaining_length) {
    size_t have = body.size();
    // Each chunk is the larger of 4096 and what is already held, capped at what remains: a
    // 20000-byte body reads 4096, 4096, 8192 and then 3616 if each read is filled.
    size_t chunk = std::min<size_t>(header.remaining_length - have, std::max(have, kFirstRead));
    body.resize(have + chunk);
    size_t got = 0;
    if (Error err = ReadSome(read, body.data() + have, chunk, true, got))
      return {{}, std::move(err)};
    // Shrinks to what actually arrived, so a short read leaves no unfilled bytes in the body.
    body.resize(have + got);
  }
  return result;
}

}  // namespace mqttcodec
