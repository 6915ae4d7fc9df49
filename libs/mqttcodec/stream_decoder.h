#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libs/mqttcodec/decode.h"
#include "libs/mqttcodec/error.h"
#include "libs/mqttcodec/fixed_header.h"
#include "libs/mqttcodec/packet.h"

namespace mqttcodec {

// The caller's answer to a fixed header, given before any body byte is stored.
struct Admission {
  bool accept = false;
  uint32_t limit = 0;  // largest remaining length accepted
  // Body bytes stored; the rest of a longer body is read past and dropped.
  uint32_t keep = kMaxRemainingLength;
  // A refused packet's error text (Errc::kRefused): the caller's own words.
  std::string refusal;

  static Admission Refuse(std::string why = {}) { return {false, 0, 0, std::move(why)}; }
  static Admission AcceptUpTo(uint32_t max_remaining_length) {
    return {true, max_remaining_length, kMaxRemainingLength, {}};
  }
  // A body longer than keep is read to its end, but the packet is handed
  // over with its first keep bytes only: for a packet the caller will refuse
  // by its size anyway, so that its length costs no memory.
  static Admission AcceptKeeping(uint32_t max_remaining_length, uint32_t keep) {
    return {true, max_remaining_length, keep, {}};
  }
};

using AdmitFunc = std::function<Admission(const FixedHeader&)>;

// A complete packet that owns its body, for handing to another thread.
// Decode it with DecodeBody(frame.header, frame.body); the records point into
// frame.body.
struct Frame {
  FixedHeader header;
  std::vector<uint8_t> body;
  uint32_t cut = 0;  // body bytes read past (see Admission::AcceptKeeping)
};

// Splits a byte stream into packets. Fed with chunks of any size, it takes
// bytes up to the end of the next packet and stops there, so the caller feeds
// the rest of its chunk again after taking the packet:
//
//   while (!chunk.empty()) {
//     auto step = decoder.Feed(chunk);
//     chunk = chunk.subspan(step.consumed);
//     if (step.status == StreamDecoder::Status::kPacket) Handle(decoder.Decode());
//     if (step.status == StreamDecoder::Status::kError) Close(decoder.error());
//   }
//
// Memory grows only with bytes that have arrived, never from a declared
// length, and never past what the admission keeps. A packet that arrives
// whole in one chunk is not copied at all: its body() then points into that
// chunk. Not thread-safe: one I/O thread owns it.
class StreamDecoder {
 public:
  enum class Status : uint8_t { kNeedMore, kPacket, kError };
  struct Step {
    Status status = Status::kNeedMore;
    size_t consumed = 0;  // bytes of the input taken, including a packet's last ones
  };

  // admit is asked about every fixed header; it must not be empty.
  explicit StreamDecoder(AdmitFunc admit);

  // Drops the packet of the previous kPacket step, then reads on. After an
  // error every call returns kError: the stream cannot be resynchronised.
  Step Feed(Bytes input);

  // The packet of the last kPacket step, valid until the next Feed or
  // TakeFrame (and, when it was read straight from the input, while that
  // input is alive). A packet cut short by its admission comes with the
  // bytes kept: its header's remaining length is theirs, and cut() tells
  // how many more were declared and read past.
  const FixedHeader& header() const { return header_; }
  uint32_t cut() const { return cut_; }
  Bytes body() const { return body_view_; }
  DecodeResult Decode() const { return DecodeBody(header_, body_view_); }

  // Hands over the packet of the last kPacket step: the stored body moves out,
  // a body read straight from the input is copied once. Empty without a packet.
  Frame TakeFrame();

  const Error& error() const { return error_; }

  // Bytes stored for the packet in progress, and the memory reserved for it.
  size_t bytes_held() const { return header_len_ + body_.size(); }
  size_t capacity() const { return body_.capacity(); }

  // Where the stream stands: at a packet's start (all zero), in a fixed
  // header (its bytes so far), or in a body (the bytes still to come, kept
  // or read past).
  struct Position {
    uint32_t body_left = 0;
    std::array<uint8_t, kMaxFixedHeaderSize> header{};
    uint8_t header_len = 0;
    bool at_start() const { return body_left == 0 && header_len == 0; }
  };
  Position position() const;

 private:
  enum class State : uint8_t { kHeader, kBody, kReady, kFailed };

  bool ReadHeader(Bytes input, size_t& used);
  bool Admit();
  void Store(Bytes bytes);
  void Ready();
  void Reset();
  Step Fail(Error error, size_t used);

  // Wide members first, the small ones packed at the end: every connection
  // holds a decoder.
  AdmitFunc admit_;
  std::vector<uint8_t> body_;
  Bytes body_view_;
  Error error_;
  FixedHeader header_;
  uint32_t received_ = 0;  // body bytes taken for the packet in progress, kept or not
  uint32_t keep_ = 0;      // of which the first ones are stored
  uint32_t cut_ = 0;       // of the packet handed over
  State state_ = State::kHeader;
  std::array<uint8_t, kMaxFixedHeaderSize> header_bytes_{};
  uint8_t header_len_ = 0;  // header bytes collected so far
  bool body_in_input_ = false;
};

}  // namespace mqttcodec
