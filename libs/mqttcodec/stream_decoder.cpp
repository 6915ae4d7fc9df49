/*
 * Splits a byte stream into packets through a small state machine. Feed reads a fixed header
 * (ReadHeader), asks the admission function about it (Admit), then takes body bytes, storing at
 * most keep_ of them (Store), and marks the packet ready (Ready). The ready packet stays readable
 * until the next Feed, which first calls Reset, or until TakeFrame hands it out. After Fail, every
 * Feed returns kError.
 */
#include "libs/mqttcodec/stream_decoder.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace mqttcodec {

namespace {

// A body buffer larger than this is released after its packet rather than
// kept for the next one.
constexpr size_t kKeptCapacity = 64 * 1024;

}  // namespace

StreamDecoder::StreamDecoder(AdmitFunc admit) : admit_(std::move(admit)) {
  if (!admit_) throw std::invalid_argument("StreamDecoder needs an admission function");
}

StreamDecoder::Step StreamDecoder::Feed(Bytes input) {
  if (state_ == State::kFailed) return {Status::kError, 0};
  // Leaving kReady here is what invalidates the previous packet's body view and stored bytes, so
  // they must be used or taken before this call.
  if (state_ == State::kReady) Reset();
  size_t used = 0;
  if (state_ == State::kHeader) {
    if (!ReadHeader(input, used)) {
      // A malformed header has already set kFailed inside ReadHeader; otherwise every byte given
      // was collected as header and more is needed.
      if (state_ == State::kFailed) return {Status::kError, used};
      return {Status::kNeedMore, used};
    }
    if (!Admit()) return {Status::kError, used};
    state_ = State::kBody;
  }

  Bytes rest = input.subspan(used);
  const uint32_t length = header_.remaining_length;
  // A body is viewed in place only when it starts at this call and lies wholly in the input. E.g.
  // length 200 with keep_ 100 gives a 100-byte view and consumes the header plus all 200 bytes;
  // Ready then sets cut_ to 100.
  if (received_ == 0 && rest.size() >= length) {
    body_view_ = rest.first(std::min(length, keep_));
    body_in_input_ = true;
    Ready();
    return {Status::kPacket, used + length};
  }
  // take never exceeds length - received_, so the cast below fits and any input past this packet
  // is left for the caller.
  const size_t take = std::min<size_t>(length - received_, rest.size());
  // Stores only the part still under keep_. With keep_ 100, received_ 90 and take 50, ten bytes
  // are stored and forty are read past.
  if (received_ < keep_) Store(rest.first(std::min<size_t>(take, keep_ - received_)));
  received_ += static_cast<uint32_t>(take);
  used += take;
  if (received_ < length) return {Status::kNeedMore, used};
  body_view_ = Bytes(body_);
  body_in_input_ = false;
  Ready();
  return {Status::kPacket, used};
}

// A packet cut short is handed over as the bytes kept.
void StreamDecoder::Ready() {
  // remaining_length is rewritten so that decoding sees only the kept bytes, while cut_ records
  // how many declared bytes were dropped.
  cut_ = header_.remaining_length - static_cast<uint32_t>(body_view_.size());
  header_.remaining_length = static_cast<uint32_t>(body_view_.size());
  state_ = State::kReady;
}

// Parses the header straight from the input when it starts there; otherwise
// collects its bytes one by one (at most five are ever kept).
bool StreamDecoder::ReadHeader(Bytes input, size_t& used) {
  if (header_len_ == 0) {
    HeaderResult head = ParseFixedHeader(input);
    if (head.status == ParseStatus::kOk) {
      header_ = head.header;
      used = header_.header_size;
      return true;
    }
    if (head.status == ParseStatus::kMalformed) {
      Fail(std::move(head.error), 0);
      return false;
    }
    std::copy(input.begin(), input.end(), header_bytes_.begin());
    header_len_ = static_cast<uint8_t>(input.size());
    used = input.size();
    return false;
  }
  while (used < input.size()) {
    header_bytes_[header_len_++] = input[used++];
    HeaderResult head = ParseFixedHeader(Bytes(header_bytes_.data(), header_len_));
    if (head.status == ParseStatus::kOk) {
      header_ = head.header;
      header_len_ = 0;
      return true;
    }
    if (head.status == ParseStatus::kMalformed) {
      Fail(std::move(head.error), used);
      return false;
    }
  }
  return false;
}

bool StreamDecoder::Admit() {
  Admission admission = admit_(header_);
  if (!admission.accept) {
    Fail(MakeError(Errc::kRefused, std::move(admission.refusal)), 0);
    return false;
  }
  const std::string name(TypeName(header_.type));
  if (header_.remaining_length > admission.limit) {
    Fail(MakeError(Errc::kTooLarge, name + " of " + std::to_string(header_.remaining_length) +
                                        " bytes is over the limit of " +
                                        std::to_string(admission.limit)),
         0);
    return false;
  }
  keep_ = admission.keep;
  return true;
}

// Grows with what has arrived (doubling at most), never past the declared
// length or what is kept of it.
void StreamDecoder::Store(Bytes bytes) {
  // Feed stores at most min(remaining length, keep_) bytes in all, so the capped reservation still
  // covers want. E.g. capacity 100 with 150 wanted reserves 200, unless the packet or keep_ is
  // smaller.
  size_t want = body_.size() + bytes.size();
  if (want > body_.capacity()) {
    size_t grown = std::max(want, body_.capacity() * 2);
    body_.reserve(std::min<size_t>(grown, std::min(header_.remaining_length, keep_)));
  }
  body_.insert(body_.end(), bytes.begin(), bytes.end());
}

// In kReady or kFailed the result stays all zero, which at_start() reports as a packet's start.
StreamDecoder::Position StreamDecoder::position() const {
  Position at;
  if (state_ == State::kHeader) {
    at.header = header_bytes_;
    at.header_len = header_len_;
  } else if (state_ == State::kBody) {
    at.body_left = header_.remaining_length - received_;
  }
  return at;
}

Frame StreamDecoder::TakeFrame() {
  if (state_ != State::kReady) return {};
  Frame frame{header_, {}, cut_};
  if (body_in_input_) {
    frame.body.assign(body_view_.begin(), body_view_.end());
  } else {
    // A moved-from vector is only valid, not necessarily empty; the assignment makes it empty with
    // no capacity before Reset.
    frame.body = std::move(body_);
    body_ = {};
  }
  Reset();
  return frame;
}

void StreamDecoder::Reset() {
  state_ = State::kHeader;
  header_len_ = 0;
  received_ = 0;
  cut_ = 0;
  body_view_ = {};
  body_in_input_ = false;
  // Buffers above kKeptCapacity are released so one large packet does not hold memory afterwards;
  // smaller ones are cleared and reused.
  if (body_.capacity() > kKeptCapacity) {
    body_ = {};
  } else {
    body_.clear();
  }
}

// Drops all buffered bytes. header_ and cut_ are left as they were.
StreamDecoder::Step StreamDecoder::Fail(Error error, size_t used) {
  error_ = std::move(error);
  state_ = State::kFailed;
  header_len_ = 0;
  received_ = 0;
  body_ = {};
  body_view_ = {};
  return {Status::kError, used};
}

}  // namespace mqttcodec
