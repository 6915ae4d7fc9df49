#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "libs/mqttcodec/mqttcodec.h"

namespace mqttcodec {
namespace {

using Wire = std::vector<uint8_t>;
using Status = StreamDecoder::Status;

Admission AcceptAll(const FixedHeader&) {
  return Admission::AcceptUpTo(kMaxRemainingLength);
}

const std::string kPayload(200, 'x');  // two remaining-length bytes

std::vector<Packet> Sample() {
  return {
      Connect{.clean_session = true, .keep_alive = 30, .client_id = "dev1"},
      Publish{.qos = 1, .topic = "sensors/dev1/temp", .packet_id = 1, .payload = AsBytes(kPayload)},
      Subscribe{.packet_id = 2, .topics = {{"cmd/#", 1}}},
      Pingreq{},
      Publish{.topic = "t"},
      Disconnect{}};
}

Wire EncodeAll(const std::vector<Packet>& packets) {
  Wire wire;
  for (const Packet& p : packets) EXPECT_FALSE(Encode(p, wire));
  return wire;
}

// Feeds input in pieces of `chunk` bytes and collects the decoded packets.
std::vector<Packet> Drain(StreamDecoder& decoder, Bytes input, size_t chunk,
                          std::vector<Wire>& keep) {
  std::vector<Packet> packets;
  for (size_t at = 0; at < input.size(); at += chunk) {
    Bytes piece = input.subspan(at, std::min(chunk, input.size() - at));
    while (!piece.empty()) {
      StreamDecoder::Step step = decoder.Feed(piece);
      EXPECT_NE(step.status, Status::kError) << decoder.error().text;
      if (step.status == Status::kError) return packets;
      piece = piece.subspan(step.consumed);
      if (step.status == Status::kPacket) {
        Frame frame = decoder.TakeFrame();  // outlives the piece it came from
        keep.push_back(std::move(frame.body));
        DecodeResult decoded = DecodeBody(frame.header, keep.back());
        EXPECT_FALSE(decoded.error) << decoded.error.text;
        packets.push_back(decoded.packet);
      } else {
        EXPECT_TRUE(piece.empty());
      }
    }
  }
  return packets;
}

TEST(StreamDecoder, YieldsTheSamePacketsWhateverTheChunking) {
  const std::vector<Packet> sample = Sample();
  const Wire wire = EncodeAll(sample);
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, wire.size()}) {
    SCOPED_TRACE(testing::Message() << "chunks of " << chunk);
    StreamDecoder decoder(AcceptAll);
    std::vector<Wire> keep;
    keep.reserve(sample.size());
    std::vector<Packet> got = Drain(decoder, wire, chunk, keep);
    ASSERT_EQ(got.size(), sample.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == sample[i]) << "packet " << i;
    EXPECT_EQ(decoder.bytes_held(), 0u);
  }
}

// Wherever the input stops, the position says what is still to come of the
// packet under way: the rest of its body, or the fixed header begun.
TEST(StreamDecoder, TellsWhereTheStreamStands) {
  const std::vector<Packet> sample = Sample();
  std::vector<size_t> ends;  // where each packet ends in the wire
  Wire wire;
  for (const Packet& p : sample) {
    EXPECT_FALSE(Encode(p, wire));
    ends.push_back(wire.size());
  }
  size_t start = 0;
  for (size_t packet = 0; packet < ends.size(); start = ends[packet++]) {
    const HeaderResult head = ParseFixedHeader(Bytes(wire).subspan(start));
    ASSERT_EQ(head.status, ParseStatus::kOk);
    for (size_t cut = start; cut < ends[packet]; ++cut) {
      SCOPED_TRACE(testing::Message() << "packet " << packet << ", " << cut - start << " bytes in");
      StreamDecoder decoder(AcceptAll);
      std::vector<Wire> keep;
      (void)Drain(decoder, Bytes(wire).first(cut), 5, keep);
      const StreamDecoder::Position at = decoder.position();
      const size_t in = cut - start;
      if (in < head.header.header_size) {
        EXPECT_EQ(at.body_left, 0u);
        ASSERT_EQ(at.header_len, in);
        EXPECT_TRUE(std::equal(at.header.begin(), at.header.begin() + at.header_len,
                               wire.begin() + static_cast<ptrdiff_t>(start)));
        EXPECT_EQ(at.at_start(), in == 0);
      } else {
        EXPECT_EQ(at.header_len, 0u);
        EXPECT_EQ(at.body_left, ends[packet] - cut);
      }
    }
  }
}

// Packets that arrive whole are decoded in place: no byte is stored.
TEST(StreamDecoder, DecodesWholePacketsInPlace) {
  const std::vector<Packet> sample = Sample();
  const Wire wire = EncodeAll(sample);
  StreamDecoder decoder(AcceptAll);
  Bytes rest = wire;
  size_t count = 0;
  while (!rest.empty()) {
    StreamDecoder::Step step = decoder.Feed(rest);
    ASSERT_EQ(step.status, Status::kPacket);
    EXPECT_EQ(decoder.body().data(), rest.data() + decoder.header().header_size);
    EXPECT_EQ(decoder.capacity(), 0u);
    DecodeResult decoded = decoder.Decode();
    ASSERT_FALSE(decoded.error) << decoded.error.text;
    EXPECT_TRUE(decoded.packet == sample[count]);
    rest = rest.subspan(step.consumed);
    ++count;
  }
  EXPECT_EQ(count, sample.size());
}

// The admission sees the header before any body byte is stored, and a refusal
// takes nothing past the header and fails with the admission's own words.
TEST(StreamDecoder, AsksAdmissionBeforeStoringTheBody) {
  std::vector<FixedHeader> asked;
  StreamDecoder decoder([&](const FixedHeader& h) {
    asked.push_back(h);
    return h.type == PacketType::kConnect ? Admission::AcceptUpTo(256)
                                          : Admission::Refuse("no PUBLISH here");
  });
  Wire wire;
  ASSERT_FALSE(Encode(Publish{.topic = "a", .payload = AsBytes(kPayload)}, wire));

  // Header byte by byte: no question until it is complete.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(decoder.Feed(Bytes(wire).subspan(i, 1)).status, Status::kNeedMore);
    EXPECT_TRUE(asked.empty());
  }
  StreamDecoder::Step step = decoder.Feed(Bytes(wire).subspan(2));
  EXPECT_EQ(step.status, Status::kError);
  EXPECT_EQ(step.consumed, 1u);  // the last length byte, nothing of the body
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].type, PacketType::kPublish);
  EXPECT_EQ(asked[0].remaining_length, 3 + kPayload.size());
  EXPECT_EQ(decoder.error().code, Errc::kRefused);
  EXPECT_EQ(decoder.error().text, "no PUBLISH here");
  EXPECT_EQ(decoder.bytes_held(), 0u);
  EXPECT_EQ(decoder.capacity(), 0u);

  // The stream stays failed.
  step = decoder.Feed(Bytes(wire).subspan(3));
  EXPECT_EQ(step.status, Status::kError);
  EXPECT_EQ(step.consumed, 0u);
}

TEST(StreamDecoder, RefusesPacketsOverTheAcceptedSize) {
  StreamDecoder decoder([](const FixedHeader&) { return Admission::AcceptUpTo(64); });
  std::string id(100, 'c');
  Wire wire;
  ASSERT_FALSE(Encode(Connect{.client_id = id}, wire));
  StreamDecoder::Step step = decoder.Feed(wire);
  EXPECT_EQ(step.status, Status::kError);
  EXPECT_EQ(step.consumed, 2u);
  EXPECT_EQ(decoder.error().code, Errc::kTooLarge);
  EXPECT_EQ(decoder.error().text, "CONNECT of 112 bytes is over the limit of 64");
  EXPECT_EQ(decoder.bytes_held(), 0u);
}

// A peer that declares the largest length and sends little costs only what it sent.
TEST(StreamDecoder, ReservesOnlyWhatHasArrived) {
  StreamDecoder decoder(AcceptAll);
  Wire header = {0x30, 0xff, 0xff, 0xff, 0x7f};  // PUBLISH of 268,435,455 bytes
  EXPECT_EQ(decoder.Feed(header).status, Status::kNeedMore);
  EXPECT_EQ(decoder.capacity(), 0u);
  Wire piece(100, 0x00);
  size_t sent = 0;
  for (int i = 0; i < 50; ++i) {
    StreamDecoder::Step step = decoder.Feed(piece);
    ASSERT_EQ(step.status, Status::kNeedMore);
    ASSERT_EQ(step.consumed, piece.size());
    sent += piece.size();
    EXPECT_EQ(decoder.bytes_held(), sent);
    EXPECT_LE(decoder.capacity(), 2 * sent);
  }
}

// A body longer than the admission keeps is read past: only its first bytes
// are stored, whatever the declared length and however it is cut into
// chunks, and the packet behind it is decoded as usual.
TEST(StreamDecoder, ReadsPastWhatItDoesNotKeep) {
  struct Case {
    uint32_t payload;  // declared PUBLISH payload bytes
    uint32_t keep;
    size_t chunk;  // 0: the whole packet in one piece
  };
  const Case cases[] = {
      {200'000'000, 196'612, 32 * 1024},  // two hundred megabytes in reads of 32 KiB
      {200'000, 196'612, 0},              // whole in one read: not stored at all
      {10'000, 100, 1},                   // byte by byte
      {10'000, 100, 7},
      {99, 100, 3},  // shorter than what is kept: whole
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.payload << " bytes, keep " << c.keep << ", chunks of " << c.chunk);
    std::vector<FixedHeader> asked;
    StreamDecoder decoder([&](const FixedHeader& h) {
      asked.push_back(h);
      return Admission::AcceptKeeping(kMaxRemainingLength, c.keep);
    });
    // Topic "big/t", then payload bytes 0, 1, 2, ... (mod 251), then a PINGREQ.
    const uint32_t length = 2 + 5 + c.payload;
    Wire head = {0x30};
    for (uint32_t n = length;; n /= 128) {
      head.push_back(static_cast<uint8_t>(n % 128) | (n >= 128 ? 0x80 : 0));
      if (n < 128) break;
    }
    for (char b : std::string("\0\5big/t", 7)) head.push_back(static_cast<uint8_t>(b));
    const size_t total = head.size() + c.payload;
    const size_t step_size = c.chunk ? c.chunk : total;
    // Pieces are windows on the stream's start and on one period of its
    // payload, so that two hundred megabytes cost no more than a piece.
    Wire pattern(std::min<size_t>(step_size, c.payload) + 251);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i % 251);
    Wire lead(head);
    lead.insert(lead.end(), pattern.begin(), pattern.end());
    size_t sent = 0;
    StreamDecoder::Step step;
    do {
      const size_t n = std::min(step_size, total - sent);
      const Bytes rest = sent + n <= lead.size()
                             ? Bytes(lead).subspan(sent, n)
                             : Bytes(pattern).subspan((sent - head.size()) % 251, n);
      step = decoder.Feed(rest);
      ASSERT_NE(step.status, Status::kError) << decoder.error().text;
      ASSERT_LE(decoder.capacity(), c.keep);
      sent += step.consumed;
      if (step.status == Status::kNeedMore) {
        ASSERT_EQ(step.consumed, n);
      }
    } while (step.status == Status::kNeedMore);
    ASSERT_EQ(step.status, Status::kPacket);
    EXPECT_EQ(sent, total);
    ASSERT_EQ(asked.size(), 1u);
    const uint32_t kept = std::min(length, c.keep);
    EXPECT_EQ(decoder.header().remaining_length, kept);
    EXPECT_EQ(decoder.cut(), length - kept);
    ASSERT_EQ(decoder.body().size(), kept);
    DecodeResult decoded = decoder.Decode();
    ASSERT_FALSE(decoded.error) << decoded.error.text;
    const auto& p = std::get<Publish>(decoded.packet);
    EXPECT_EQ(p.topic, "big/t");
    ASSERT_EQ(p.payload.size(), kept - 7);
    for (size_t i = 0; i < p.payload.size(); ++i) ASSERT_EQ(p.payload[i], i % 251) << i;
    Frame frame = decoder.TakeFrame();
    EXPECT_EQ(frame.header.remaining_length, kept);
    EXPECT_EQ(frame.body.size(), kept);
    EXPECT_EQ(frame.cut, length - kept);

    const Wire ping = {0xc0, 0x00};
    step = decoder.Feed(ping);
    EXPECT_EQ(step.status, Status::kPacket);
    EXPECT_EQ(decoder.header().type, PacketType::kPingreq);
  }
}

// A stored body moves out with the frame; the buffer of a large one is not kept.
TEST(StreamDecoder, HandsOverStoredBodies) {
  std::string big(100'000, 'b');
  Wire wire;
  ASSERT_FALSE(Encode(Publish{.topic = "t", .payload = AsBytes(big)}, wire));
  ASSERT_FALSE(Encode(Pingreq{}, wire));
  StreamDecoder decoder(AcceptAll);
  Bytes rest = wire;
  StreamDecoder::Step step;
  do {
    step = decoder.Feed(rest.first(std::min<size_t>(4096, rest.size())));
    rest = rest.subspan(step.consumed);
  } while (step.status == Status::kNeedMore);
  ASSERT_EQ(step.status, Status::kPacket);
  const uint8_t* stored = decoder.body().data();
  Frame frame = decoder.TakeFrame();
  EXPECT_EQ(frame.body.data(), stored);
  EXPECT_EQ(decoder.capacity(), 0u);
  DecodeResult decoded = DecodeBody(frame.header, frame.body);
  ASSERT_FALSE(decoded.error);
  EXPECT_EQ(AsText(std::get<Publish>(decoded.packet).payload), big);

  step = decoder.Feed(rest);
  EXPECT_EQ(step.status, Status::kPacket);
  EXPECT_EQ(decoder.header().type, PacketType::kPingreq);
}

TEST(StreamDecoder, StopsAtAMalformedHeader) {
  StreamDecoder decoder(AcceptAll);
  Wire wire = {0xc0, 0x00,   // PINGREQ
               0xf0, 0x00};  // reserved type 15
  StreamDecoder::Step step = decoder.Feed(wire);
  ASSERT_EQ(step.status, Status::kPacket);
  step = decoder.Feed(Bytes(wire).subspan(step.consumed));
  EXPECT_EQ(step.status, Status::kError);
  EXPECT_EQ(decoder.error().text, "reserved packet type 15");
}

}  // namespace
}  // namespace mqttcodec
