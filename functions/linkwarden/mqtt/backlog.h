#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "libs/mqttcodec/mqttcodec.h"

namespace linkwarden::mqtt {

// What a device sent that its connection read while a forward held its
// reader, kept until its turn comes: in blocks that end where packets end,
// each allocated once to a known size. Handling a block copies its packets
// out and lets it go, so no packet is held twice once a turn is over, and
// what the backlog holds is what it says (Bytes()). Small packets share a
// block; a larger one has blocks of its own, its pieces.
class Backlog {
 public:
  static constexpr size_t kSmallBlock = 4 * 1024;
  static constexpr size_t kPiece = 32 * 1024;
  // A block's cost beside its bytes: its string and the allocator's header.
  static constexpr size_t kBlockOverhead = 64;

  // at: where the stream stands at its first byte (the decoder's position
  // after what it was fed).
  explicit Backlog(const mqttcodec::StreamDecoder::Position& at);

  // At most what Append of n bytes adds to Bytes(), whatever they are.
  static size_t MostAdded(size_t n);
  void Append(mqttcodec::Bytes bytes);
  // The stream has ended: a packet not complete by now never will be. Its
  // bytes go; returns how many (those of its header kept here included).
  size_t DropIncomplete();

  // The memory the blocks hold.
  size_t Bytes() const { return bytes_; }
  // Whether it ends where a packet ends (or in bytes no packet starts
  // with, which the decoder refuses): nothing more is awaited.
  bool Complete() const { return junk_ || (toEnd_ == 0 && headerLen_ == 0); }
  bool Empty() const { return blocks_.empty(); }
  // What is to be handled next: the rest of the first block.
  mqttcodec::Bytes Front() const;
  // n bytes of Front() were handled; a block used up goes.
  void Handled(size_t n);
  // For tests: the blocks' sizes, first to last.
  std::deque<size_t> BlockSizes() const;

 private:
  // Opens the block of a packet of `size` bytes (header included) that
  // starts now, or keeps the small block open when it fits there.
  void startPacket(uint64_t size);
  void put(mqttcodec::Bytes bytes, uint64_t rest);
  void newBlock(size_t capacity);
  void popBack();

  std::deque<std::string> blocks_;
  size_t used_ = 0;   // of the first block
  size_t bytes_ = 0;
  bool open_ = false;  // the last block takes more of the stream
  // Where the stream stands: the bytes still to come of the packet under
  // way (0 at a packet's start), whether it has pieces of its own, and the
  // fixed header begun (of which `headerElsewhere_` bytes were the
  // decoder's, not the backlog's).
  uint64_t toEnd_ = 0;
  bool piece_ = false;
  std::array<uint8_t, mqttcodec::kMaxFixedHeaderSize> header_{};
  uint8_t headerLen_ = 0;
  uint8_t headerElsewhere_ = 0;
  // A header that does not parse: the rest is held as it comes, for the
  // reader's decoder to refuse in its turn.
  bool junk_ = false;
  // Bytes held of the packet under way, for DropIncomplete.
  size_t incomplete_ = 0;
};

}  // namespace linkwarden::mqtt
