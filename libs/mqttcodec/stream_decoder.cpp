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
  if (state_ == State::kReady) Reset();
  size_t used = 0;
  if (state_ == State::kHeader) {
    if (!ReadHeader(input, used)) {
      if (state_ == State::kFailed) return {Status::kError, used};
      return {Status::kNeedMore, used};
    }
    if (!Admit()) return {Status::kError, used};
    state_ = State::kBody;
  }

  Bytes rest = input.subspan(used);
  size_t need = header_.remaining_length - body_.size();
  if (body_.empty() && rest.size() >= need) {
    body_view_ = rest.first(need);
    body_in_input_ = true;
    state_ = State::kReady;
    return {Status::kPacket, used + need};
  }
  size_t take = std::min(need, rest.size());
  Store(rest.first(take));
  used += take;
  if (body_.size() < header_.remaining_length) return {Status::kNeedMore, used};
  body_view_ = Bytes(body_);
  body_in_input_ = false;
  state_ = State::kReady;
  return {Status::kPacket, used};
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
  std::string name(TypeName(header_.type));
  if (!admission.accept) {
    Fail(MakeError(Errc::kRefused, name + " refused"), 0);
    return false;
  }
  if (header_.remaining_length > admission.limit) {
    Fail(MakeError(Errc::kTooLarge, name + " of " + std::to_string(header_.remaining_length) +
                                        " bytes is over the limit of " +
                                        std::to_string(admission.limit)),
         0);
    return false;
  }
  return true;
}

// Grows with what has arrived (doubling at most), never past the declared length.
void StreamDecoder::Store(Bytes bytes) {
  size_t want = body_.size() + bytes.size();
  if (want > body_.capacity()) {
    size_t grown = std::max(want, body_.capacity() * 2);
    body_.reserve(std::min<size_t>(grown, header_.remaining_length));
  }
  body_.insert(body_.end(), bytes.begin(), bytes.end());
}

Frame StreamDecoder::TakeFrame() {
  if (state_ != State::kReady) return {};
  Frame frame{header_, {}};
  if (body_in_input_) {
    frame.body.assign(body_view_.begin(), body_view_.end());
  } else {
    frame.body = std::move(body_);
    body_ = {};
  }
  Reset();
  return frame;
}

void StreamDecoder::Reset() {
  state_ = State::kHeader;
  header_len_ = 0;
  body_view_ = {};
  body_in_input_ = false;
  if (body_.capacity() > kKeptCapacity) {
    body_ = {};
  } else {
    body_.clear();
  }
}

StreamDecoder::Step StreamDecoder::Fail(Error error, size_t used) {
  error_ = std::move(error);
  state_ = State::kFailed;
  header_len_ = 0;
  body_ = {};
  body_view_ = {};
  return {Status::kError, used};
}

}  // namespace mqttcodec
