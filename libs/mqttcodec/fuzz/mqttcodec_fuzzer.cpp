// Feeds arbitrary bytes through every reading path and checks they agree:
// whole-buffer decoding, the stream decoder under a chunking derived from the
// input, and the blocking reader with short reads. Every decoded packet must
// encode and decode back to an equal one.

#include <cstdint>
#include <string>
#include <vector>

#include "commons/testkit/fuzz_check.h"
#include "libs/mqttcodec/mqttcodec.h"

using namespace mqttcodec;

namespace {

using commons::testkit::Check;

// Deterministic chunk sizes, so a crash reproduces from its input alone.
class Chunker {
 public:
  // Mixes every input byte into the state, then forces the low bit so the state is nonzero, since
  // a xorshift state of zero would stay zero.
  explicit Chunker(Bytes data) {
    for (uint8_t b : data) state_ = (state_ ^ b) * 0x100000001b3ull;
    state_ |= 1;
  }
  size_t Next(size_t left) {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    // One pick in four may be up to 511 bytes and the rest are 0 to 8, so both tiny and long
    // chunks occur; the result is clamped to 1..left.
    size_t pick = state_ % 4 == 0 ? state_ % 512 : state_ % 9;
    return std::max<size_t>(1, std::min(left, pick));
  }

 private:
  uint64_t state_ = 0xcbf29ce484222325ull;
};

struct Outcome {
  std::vector<Packet> packets;
  // Kept alive because decoded packets are views into these bodies.
  std::vector<std::vector<uint8_t>> storage;  // bodies the packets point into
  Errc end = Errc::kOk;                       // kOk: ran out of bytes cleanly
  std::string text;
};

// Each decoded packet must re-encode and have its size predicted exactly. It must decode back to
// one packet of the same length, and for PUBLISH the header-only encoding followed by the payload
// must equal the full encoding.
void CheckRoundTrip(const Packet& packet) {
  std::vector<uint8_t> wire;
  Error err = Encode(packet, wire);
  Check(!err, "a decoded packet encodes");
  Check(EncodedSize(packet).size == wire.size(), "EncodedSize matches");
  PacketResult again = DecodePacket(wire);
  Check(!again.error, "an encoded packet decodes");
  Check(again.size == wire.size(), "the whole encoding is one packet");
  Check(again.packet == packet, "re-decoding yields an equal packet");
  if (const auto* p = std::get_if<Publish>(&packet)) {
    std::vector<uint8_t> scatter;
    Check(!EncodePublishHeader(*p, scatter), "the PUBLISH header encodes");
    scatter.insert(scatter.end(), p->payload.begin(), p->payload.end());
    Check(scatter == wire, "header plus payload is the packet");
  }
}

Outcome WholeBuffer(Bytes data) {
  Outcome out;
  while (!data.empty()) {
    PacketResult r = DecodePacket(data);
    if (r.error) {
      // A partial packet at the end is not a failure, matching the stream decoder running out of
      // input and the blocking reader seeing kClosed or kTruncated.
      if (r.error.code != Errc::kIncomplete) {
        out.end = r.error.code;
        out.text = r.error.text;
      }
      return out;
    }
    out.packets.push_back(std::move(r.packet));
    data = data.subspan(r.size);
  }
  return out;
}

Outcome Stream(Bytes data, uint32_t limit) {
  Outcome out;
  out.storage.reserve(data.size());
  StreamDecoder decoder([limit](const FixedHeader&) { return Admission::AcceptUpTo(limit); });
  Chunker chunker(data);
  Bytes rest = data;
  while (!rest.empty()) {
    Bytes piece = rest.first(chunker.Next(rest.size()));
    rest = rest.subspan(piece.size());
    while (!piece.empty()) {
      StreamDecoder::Step step = decoder.Feed(piece);
      Check(step.consumed <= piece.size(), "consumed within the input");
      // Decoder memory must stay within 64 KiB or within twice what it holds, so a large declared
      // length alone does not allocate.
      Check(decoder.capacity() <= 64 * 1024 || decoder.capacity() <= 2 * decoder.bytes_held(),
            "memory follows the bytes that arrived");
      piece = piece.subspan(step.consumed);
      if (step.status == StreamDecoder::Status::kError) {
        out.end = decoder.error().code;
        out.text = decoder.error().text;
        return out;
      }
      if (step.status == StreamDecoder::Status::kNeedMore) {
        Check(piece.empty(), "more is needed only when the input is used up");
        continue;
      }
      Check(decoder.header().remaining_length <= limit, "admission limit held");
      // Decoding in place and decoding the taken body must agree; the taken body is stored so the
      // packet's views stay valid.
      DecodeResult in_place = decoder.Decode();
      Frame frame = decoder.TakeFrame();
      out.storage.push_back(std::move(frame.body));
      DecodeResult taken = DecodeBody(frame.header, out.storage.back());
      // Errors are compared before packets, because a packet is meaningful only without an error.
      Check(in_place.error.text == taken.error.text, "in place and taken decode alike");
      if (taken.error) {
        out.end = taken.error.code;
        out.text = taken.error.text;
        return out;
      }
      Check(in_place.packet == taken.packet, "in place and taken decode alike");
      out.packets.push_back(std::move(taken.packet));
    }
  }
  return out;
}

Outcome Blocking(Bytes data) {
  Outcome out;
  Chunker chunker(data);
  size_t at = 0;
  ReadFunc read = [&](void* buffer, size_t size) -> long {
    // Asking Next for one past the bytes left lets it return everything that remains; once at
    // reaches the end, n is 0, which the reader sees as the end of the stream.
    size_t n = std::min(size, chunker.Next(data.size() - at + 1));
    n = std::min(n, data.size() - at);
    std::copy_n(data.data() + at, n, static_cast<uint8_t*>(buffer));
    at += n;
    return static_cast<long>(n);
  };
  out.storage.reserve(data.size());
  for (;;) {
    // With the largest limit no header is refused for its size, so the outcome can be compared
    // with WholeBuffer, which has no limit.
    ReadResult r = ReadPacket(read, kMaxRemainingLength);
    if (r.error) {
      // End of stream before or inside a packet counts as a clean end, like kIncomplete in
      // WholeBuffer.
      if (r.error.code != Errc::kClosed && r.error.code != Errc::kTruncated) {
        out.end = r.error.code;
        out.text = r.error.text;
      }
      return out;
    }
    out.storage.push_back(std::move(r.frame.body));
    DecodeResult d = DecodeBody(r.frame.header, out.storage.back());
    if (d.error) {
      out.end = d.error.code;
      out.text = d.error.text;
      return out;
    }
    out.packets.push_back(std::move(d.packet));
  }
}

void CheckSame(const Outcome& a, const Outcome& b, const char* what) {
  Check(a.packets.size() == b.packets.size(), what);
  for (size_t i = 0; i < a.packets.size(); ++i) Check(a.packets[i] == b.packets[i], what);
  Check(a.end == b.end && a.text == b.text, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes input(data, size);
  Outcome reference = WholeBuffer(input);
  for (const Packet& p : reference.packets) CheckRoundTrip(p);

  CheckSame(reference, Stream(input, kMaxRemainingLength), "the stream decoder agrees");
  CheckSame(reference, Blocking(input), "the blocking reader agrees");

  // A tight admission limit: nothing larger gets through, and nothing is kept beyond it.
  Outcome limited = Stream(input, 64);
  // Under a limit of 64 the stream may stop earlier, but each packet it yields must equal the
  // reference packet at the same position.
  for (size_t i = 0; i < limited.packets.size(); ++i) {
    Check(i < reference.packets.size() && limited.packets[i] == reference.packets[i],
          "a limit changes where the stream stops, not what it yields");
  }
  return 0;
}
