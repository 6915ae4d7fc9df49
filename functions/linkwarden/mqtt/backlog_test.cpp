#include "functions/linkwarden/mqtt/backlog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using Wire = std::vector<uint8_t>;
using mqttcodec::StreamDecoder;

mqttcodec::Admission AcceptAll(const mqttcodec::FixedHeader&) {
  return mqttcodec::Admission::AcceptUpTo(mqttcodec::kMaxRemainingLength);
}

// A stream of packets of every size a backlog sees: bodiless ones, small
// messages that share blocks, and large ones held in pieces.
struct Stream {
  Wire wire;
  std::vector<size_t> ends;  // where each packet ends
  std::vector<Wire> bodies;

  Stream() {
    const std::vector<size_t> payloads = {0,    10,  3000, 0,     5000, 100, 40000,
                                          4090, 200, 70000, 1,    2000, 2100, 33000};
    std::string payload, topic;
    for (size_t i = 0; i < payloads.size(); ++i) {
      payload.assign(payloads[i], static_cast<char>('a' + i));
      topic = "t/" + std::to_string(i);
      mqttcodec::Packet p =
          mqttcodec::Publish{.topic = topic, .payload = mqttcodec::AsBytes(payload)};
      if (i % 4 == 3) p = mqttcodec::Pingreq{};
      Wire one;
      EXPECT_FALSE(mqttcodec::Encode(p, one));
      const auto head = mqttcodec::ParseFixedHeader(one);
      bodies.emplace_back(one.begin() + head.header.header_size, one.end());
      wire.insert(wire.end(), one.begin(), one.end());
      ends.push_back(wire.size());
    }
  }
};

// Feeds input to the decoder; the bodies of the packets it completes.
std::vector<Wire> Decode(StreamDecoder& decoder, mqttcodec::Bytes input) {
  std::vector<Wire> out;
  while (!input.empty()) {
    const auto step = decoder.Feed(input);
    EXPECT_NE(step.status, StreamDecoder::Status::kError) << decoder.error().text;
    if (step.status == StreamDecoder::Status::kError) break;
    input = input.subspan(step.consumed);
    if (step.status == StreamDecoder::Status::kPacket) out.push_back(decoder.TakeFrame().body);
  }
  return out;
}

// Wherever a paused reader's decoder stood, and however the rest arrives,
// the blocks end where packets end, small packets share blocks, large ones
// have pieces of their own, each block is allocated once within what
// MostAdded promised, and handling them gives the packets that were sent.
TEST(Backlog, BlocksEndWherePacketsEnd) {
  const Stream s;
  std::mt19937 random(7);
  const std::set<size_t> boundaries(s.ends.begin(), s.ends.end());
  for (size_t cut : {size_t{0}, size_t{1}, size_t{3}, s.ends[1] + 1, s.ends[5] + 2, s.ends[6] - 100,
                     s.ends[9] - 5000}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{32768}}) {
      SCOPED_TRACE(testing::Message() << "cut " << cut << ", chunks of " << chunk);
      StreamDecoder decoder(AcceptAll);
      std::vector<Wire> got = Decode(decoder, mqttcodec::Bytes(s.wire).first(cut));
      Backlog backlog(decoder.position());
      for (size_t at = cut; at < s.wire.size();) {
        const size_t n = std::min<size_t>(s.wire.size() - at, 1 + random() % chunk);
        const size_t before = backlog.Bytes();
        backlog.Append(mqttcodec::Bytes(s.wire).subspan(at, n));
        EXPECT_LE(backlog.Bytes() - before, Backlog::MostAdded(n));
        at += n;
      }
      // Every block but the last ends at a packet's end, and holds one
      // large packet's piece or small packets that fit one small block.
      size_t at = cut;
      for (const size_t size : backlog.BlockSizes()) {
        at += size;
        EXPECT_TRUE(boundaries.contains(at) || size == Backlog::kPiece) << "a block ends at " << at;
        EXPECT_LE(size, Backlog::kPiece);
      }
      EXPECT_EQ(at, s.wire.size());
      size_t handled = 0;
      while (!backlog.Empty()) {
        const mqttcodec::Bytes front = backlog.Front();
        for (Wire& body : Decode(decoder, front)) got.push_back(std::move(body));
        const size_t before = backlog.Bytes();
        backlog.Handled(front.size());
        EXPECT_LT(backlog.Bytes(), before) << "a handled block goes";
        handled += front.size();
      }
      EXPECT_EQ(handled, s.wire.size() - cut);
      EXPECT_EQ(backlog.Bytes(), 0u);
      EXPECT_EQ(got, s.bodies);
    }
  }
}

// A stream that ends in the middle of a packet (its header, its body, or
// the rest of the decoder's own) leaves the complete packets, and the
// incomplete one's bytes go, all of them counted.
TEST(Backlog, WhatCannotCompleteGoes) {
  const Stream s;
  struct Case {
    const char* name;
    size_t cut;  // where the decoder stopped
    size_t end;  // where the stream ends
  };
  const std::vector<Case> cases = {
      {"in a body", 0, s.ends[6] - 10},
      {"in a header", 0, s.ends[6] + 1},
      {"at a packet's end", 0, s.ends[6]},
      {"in the decoder's own packet", s.ends[8] + 3000, s.ends[8] + 20000},
      {"in the decoder's own header", s.ends[8] + 1, s.ends[8] + 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamDecoder decoder(AcceptAll);
    std::vector<Wire> got = Decode(decoder, mqttcodec::Bytes(s.wire).first(c.cut));
    const size_t decoderHeld = decoder.bytes_held();
    Backlog backlog(decoder.position());
    backlog.Append(mqttcodec::Bytes(s.wire).subspan(c.cut, c.end - c.cut));
    size_t lastEnd = 0;  // of the last packet complete in the stream
    for (const size_t e : s.ends) lastEnd = e <= c.end ? e : lastEnd;
    const size_t dropped = backlog.DropIncomplete();
    EXPECT_EQ(dropped, c.end - std::max(lastEnd, c.cut)) << "the incomplete packet's bytes here";
    size_t sum = 0;
    for (const size_t size : backlog.BlockSizes()) sum += size;
    EXPECT_EQ(sum, c.end - c.cut - dropped);
    while (!backlog.Empty()) {
      for (Wire& body : Decode(decoder, backlog.Front())) got.push_back(std::move(body));
      backlog.Handled(backlog.Front().size());
    }
    const size_t packets = static_cast<size_t>(std::count_if(
        s.ends.begin(), s.ends.end(), [&](size_t e) { return e <= c.end; }));
    EXPECT_EQ(got, std::vector<Wire>(s.bodies.begin(), s.bodies.begin() + static_cast<ptrdiff_t>(packets)));
    if (lastEnd < c.cut) {
      EXPECT_EQ(decoder.bytes_held(), decoderHeld) << "the decoder's own begun packet stays its";
    } else {
      EXPECT_TRUE(decoder.position().at_start());
    }
  }
}

// Bytes that do not parse as a fixed header are held as they come: the
// decoder refuses them in their turn.
TEST(Backlog, AHeaderThatDoesNotParseIsHeldForTheDecoder) {
  StreamDecoder decoder(AcceptAll);
  Backlog backlog(decoder.position());
  const Wire junk = {0xC0, 0x00, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 'x', 'y'};
  backlog.Append(junk);
  EXPECT_EQ(backlog.DropIncomplete(), 0u);
  Wire held;
  while (!backlog.Empty()) {
    const auto front = backlog.Front();
    held.insert(held.end(), front.begin(), front.end());
    backlog.Handled(front.size());
  }
  EXPECT_EQ(held, junk);
  size_t packets = 0;
  mqttcodec::Bytes rest(held);
  for (;;) {
    const auto step = decoder.Feed(rest);
    if (step.status != StreamDecoder::Status::kPacket) {
      EXPECT_EQ(step.status, StreamDecoder::Status::kError);
      break;
    }
    ++packets;
    rest = rest.subspan(step.consumed);
  }
  EXPECT_EQ(packets, 1u) << "the PINGREQ before the bad header";
}

}  // namespace
}  // namespace linkwarden::mqtt
