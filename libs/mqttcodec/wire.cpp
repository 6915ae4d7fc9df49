/*
 * Reads MQTT packet fields from a body. Reader keeps a position in data_, and each read first
 * checks through Need that enough bytes remain. Once a read fails, Fail records an error naming
 * the field and packet type, and later reads that go through Need return false. Binary and Text
 * return views into the body rather than copies, and Text also checks UTF-8 with ValidText.
 */
#include "libs/mqttcodec/wire.h"

namespace mqttcodec::wire {

namespace {

std::string Type(PacketType type) {
  return std::string(TypeName(type));
}

}  // namespace

bool ValidText(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned c = s[i];
    if (c < 0x80) {
      // NUL is refused even though it is valid UTF-8.
      if (c == 0) return false;
      ++i;
      continue;
    }
    // Lead byte, then the allowed range of the second byte (no overlongs, no
    // surrogates, nothing above U+10FFFF), then plain continuation bytes.
    size_t extra;
    unsigned lo = 0x80, hi = 0xbf;
    // Other lead bytes are refused: stray continuation bytes, C0 and C1, which could only start
    // overlong forms, and F5 and up, which would go past U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      if (c == 0xe0) lo = 0xa0;
      // E.g. ED A0 80 would encode the surrogate U+D800, so after ED the second byte must stay at
      // or below 9F.
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      return false;
    }
    // The lead byte must be followed by extra more bytes inside the text.
    if (n - i <= extra) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

bool Reader::Need(size_t n, const char* field) {
  if (failed()) return false;
  if (remaining() >= n) return true;
  Fail(Errc::kRunsPastEnd,
       std::string(field) + " runs past the end of the " + Type(type_) + " packet");
  return false;
}

bool Reader::Byte(uint8_t& out, const char* field) {
  if (!Need(1, field)) return false;
  out = data_[pos_++];
  return true;
}

bool Reader::U16(uint16_t& out, const char* field) {
  if (!Need(2, field)) return false;
  // Big-endian: bytes 01 02 read as 258.
  out = static_cast<uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
  pos_ += 2;
  return true;
}

bool Reader::PacketId(uint16_t& out) {
  if (!U16(out, "packet id")) return false;
  if (out != 0) return true;
  Fail(Errc::kZeroPacketId, "packet id 0 in " + Type(type_));
  return false;
}

bool Reader::Binary(Bytes& out, const char* field) {
  uint16_t length;
  if (!U16(length, field)) return false;
  // The two-byte length prefix has already been consumed by U16.
  if (remaining() < length) {
    Fail(Errc::kRunsPastEnd, "string length " + std::to_string(length) + " of the " + field +
                                 " runs past the end of the " + Type(type_) + " packet");
    return false;
  }
  out = data_.subspan(pos_, length);
  pos_ += length;
  return true;
}

bool Reader::Text(std::string_view& out, const char* field) {
  Bytes bytes;
  if (!Binary(bytes, field)) return false;
  std::string_view text = AsText(bytes);
  if (ValidText(text)) {
    out = text;
    return true;
  }
  Fail(Errc::kInvalidUtf8, std::string(field) + " in " + Type(type_) + " is not valid UTF-8");
  return false;
}

Bytes Reader::Rest() {
  Bytes rest = data_.subspan(pos_);
  pos_ = data_.size();
  return rest;
}

}  // namespace mqttcodec::wire
