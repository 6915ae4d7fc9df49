#include "functions/linkwarden/mqtt/backlog.h"

#include <algorithm>

namespace linkwarden::mqtt {

Backlog::Backlog(const mqttcodec::StreamDecoder::Position& at) {
  if (at.header_len > 0) {
    header_ = at.header;
    headerLen_ = headerElsewhere_ = at.header_len;
  } else if (at.body_left > 0) {
    // The rest of the decoder's packet comes first.
    toEnd_ = at.body_left;
    startPacket(at.body_left);
  }
}

// Two small blocks in a row hold more than a small block's room (the second
// was opened for a packet the first had no room for), and a piece is filled
// before the next is made, but for the last of its packet, sized to fit.
size_t Backlog::MostAdded(size_t n) {
  return 2 * n + kPiece + 3 * kSmallBlock + (n / 1024 + 4) * kBlockOverhead;
}

void Backlog::newBlock(size_t capacity) {
  std::string& block = blocks_.emplace_back();
  block.reserve(capacity);
  bytes_ += block.capacity() + kBlockOverhead;
}

void Backlog::popBack() {
  bytes_ -= blocks_.back().capacity() + kBlockOverhead;
  blocks_.pop_back();
  open_ = false;
}

void Backlog::startPacket(uint64_t size) {
  piece_ = size > kSmallBlock;
  if (piece_) {
    open_ = false;
    return;
  }
  const bool fits = open_ && !blocks_.empty() &&
                    blocks_.back().size() + size <= blocks_.back().capacity();
  if (!fits) {
    newBlock(kSmallBlock);
    open_ = true;
  }
}

// A small packet's block has its room already; a larger packet's bytes
// fill pieces, each sized to what is still to come of it (rest, these
// bytes included).
void Backlog::put(mqttcodec::Bytes bytes, uint64_t rest) {
  while (!bytes.empty()) {
    if (!open_ || blocks_.back().size() == blocks_.back().capacity()) {
      newBlock(static_cast<size_t>(std::min<uint64_t>(kPiece, std::max<uint64_t>(rest, bytes.size()))));
      open_ = true;
    }
    std::string& block = blocks_.back();
    const size_t take = std::min(bytes.size(), block.capacity() - block.size());
    block.append(reinterpret_cast<const char*>(bytes.data()), take);
    bytes = bytes.subspan(take);
    rest -= std::min<uint64_t>(rest, take);
  }
}

void Backlog::Append(mqttcodec::Bytes in) {
  size_t i = 0;
  while (i < in.size()) {
    if (junk_) {
      put(in.subspan(i), kPiece);
      return;
    }
    if (toEnd_ == 0) {
      // A packet starts: its fixed header says where it ends.
      mqttcodec::HeaderResult head{};
      head.status = mqttcodec::ParseStatus::kNeedMore;
      while (i < in.size() && head.status == mqttcodec::ParseStatus::kNeedMore) {
        header_[headerLen_++] = in[i++];
        head = mqttcodec::ParseFixedHeader(mqttcodec::Bytes(header_.data(), headerLen_));
      }
      if (head.status == mqttcodec::ParseStatus::kNeedMore) return;
      const uint8_t mine = headerLen_ - headerElsewhere_;
      const mqttcodec::Bytes header(header_.data() + headerElsewhere_, mine);
      headerLen_ = headerElsewhere_ = 0;
      if (head.status == mqttcodec::ParseStatus::kMalformed) {
        junk_ = true;
        open_ = false;
        incomplete_ = 0;
        put(header, kPiece);
        continue;
      }
      toEnd_ = head.header.remaining_length;
      startPacket(mine + toEnd_);
      put(header, mine + toEnd_);
      incomplete_ = toEnd_ > 0 ? mine : 0;
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(toEnd_, in.size() - i));
    put(in.subspan(i, n), toEnd_);
    toEnd_ -= n;
    i += n;
    incomplete_ = toEnd_ > 0 ? incomplete_ + n : 0;
  }
}

size_t Backlog::DropIncomplete() {
  const size_t dropped = incomplete_ + (headerLen_ - headerElsewhere_);
  for (size_t left = incomplete_; left > 0;) {
    std::string& last = blocks_.back();
    if (last.size() <= left) {
      left -= last.size();
      popBack();
    } else {
      last.resize(last.size() - left);
      left = 0;
    }
  }
  incomplete_ = 0;
  toEnd_ = 0;
  headerLen_ = headerElsewhere_ = 0;
  open_ = false;
  return dropped;
}

mqttcodec::Bytes Backlog::Front() const {
  if (blocks_.empty()) return {};
  return mqttcodec::AsBytes(blocks_.front()).subspan(used_);
}

void Backlog::Handled(size_t n) {
  used_ += n;
  if (blocks_.empty() || used_ < blocks_.front().size()) return;
  bytes_ -= blocks_.front().capacity() + kBlockOverhead;
  blocks_.pop_front();
  used_ = 0;
  if (blocks_.empty()) open_ = false;
}

std::deque<size_t> Backlog::BlockSizes() const {
  std::deque<size_t> sizes;
  for (const auto& b : blocks_) sizes.push_back(b.size());
  return sizes;
}

}  // namespace linkwarden::mqtt
