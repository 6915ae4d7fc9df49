#pragma once

// Internal: bounds-checked reading of packet bodies and unchecked writing into
// buffers whose size was computed beforehand.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/packet.h"

namespace mqttcodec::wire {

// Well-formed UTF-8 without U+0000, as text fields must be.
bool ValidText(std::string_view text);

// Reads one body; the first failure is kept and every later read fails too.
class Reader {
 public:
  Reader(Bytes body, PacketType type) : data_(body), type_(type) {}

  size_t remaining() const { return data_.size() - pos_; }
  bool failed() const { return static_cast<bool>(error_); }
  Error TakeError() { return std::move(error_); }
  void Fail(Errc code, std::string text) {
    if (!error_) error_ = MakeError(code, std::move(text));
  }

  bool Byte(uint8_t& out, const char* field);
  bool U16(uint16_t& out, const char* field);
  bool PacketId(uint16_t& out);
  bool Binary(Bytes& out, const char* field);
  bool Text(std::string_view& out, const char* field);
  Bytes Rest();

 private:
  bool Need(size_t n, const char* field);

  Bytes data_;
  size_t pos_ = 0;
  PacketType type_;
  Error error_;
};

class Writer {
 public:
  explicit Writer(uint8_t* out) : p_(out) {}

  void Byte(uint8_t b) { *p_++ = b; }
  void U16(uint16_t v) {
    *p_++ = static_cast<uint8_t>(v >> 8);
    *p_++ = static_cast<uint8_t>(v);
  }
  void Raw(Bytes bytes) {
    if (!bytes.empty()) std::memcpy(p_, bytes.data(), bytes.size());
    p_ += bytes.size();
  }
  void Binary(Bytes bytes) {
    U16(static_cast<uint16_t>(bytes.size()));
    Raw(bytes);
  }
  void Text(std::string_view text) { Binary(AsBytes(text)); }
  void RemainingLength(uint32_t n) {
    do {
      uint8_t b = n & 0x7f;
      n >>= 7;
      *p_++ = n ? (b | 0x80) : b;
    } while (n);
  }
  uint8_t* position() const { return p_; }

 private:
  uint8_t* p_;
};

}  // namespace mqttcodec::wire
