#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "libs/mqttcodec/mqttcodec.h"

namespace mqttcodec {
namespace {

struct LengthCase {
  uint32_t length;
  std::vector<uint8_t> wire;  // the length bytes
  bool malformed = false;
};

const LengthCase kCases[] = {
    {0, {0x00}},
    {127, {0x7f}},
    {128, {0x80, 0x01}},
    {16383, {0xff, 0x7f}},
    {16384, {0x80, 0x80, 0x01}},
    {2097151, {0xff, 0xff, 0x7f}},
    {2097152, {0x80, 0x80, 0x80, 0x01}},
    {268435455, {0xff, 0xff, 0xff, 0x7f}},
    {0, {0xff, 0xff, 0xff, 0xff, 0x01}, true},  // a fifth length byte
    {0, {0x80, 0x80, 0x80, 0x80, 0x00}, true},  // a fifth, even one that adds nothing
};

TEST(RemainingLength, ParsesEveryPrefix) {
  for (const LengthCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "length " << c.length << ", " << c.wire.size() << " bytes");
    std::vector<uint8_t> packet = {0x30};  // PUBLISH, QoS 0
    packet.insert(packet.end(), c.wire.begin(), c.wire.end());
    // Every prefix short of the last length byte asks for more; a bad length
    // is known after the fourth, before any fifth byte arrives.
    size_t decisive = c.malformed ? kMaxFixedHeaderSize : packet.size();
    for (size_t n = 0; n < decisive; ++n) {
      EXPECT_EQ(ParseFixedHeader(Bytes(packet.data(), n)).status, ParseStatus::kNeedMore)
          << n << " bytes";
    }
    if (c.malformed) {
      EXPECT_EQ(ParseFixedHeader(Bytes(packet.data(), decisive)).status, ParseStatus::kMalformed);
    }
    HeaderResult head = ParseFixedHeader(packet);
    if (c.malformed) {
      EXPECT_EQ(head.status, ParseStatus::kMalformed);
      EXPECT_EQ(head.error.code, Errc::kMalformedRemainingLength);
      EXPECT_EQ(head.error.text, "malformed remaining length");
      continue;
    }
    ASSERT_EQ(head.status, ParseStatus::kOk) << head.error.text;
    EXPECT_EQ(head.header.remaining_length, c.length);
    EXPECT_EQ(head.header.header_size, 1 + c.wire.size());
    EXPECT_EQ(head.header.type, PacketType::kPublish);
  }
}

// The encoder writes the shortest form. Only the header is written, so the
// payload is never touched and needs no pages.
TEST(RemainingLength, EncodesShortestForm) {
  for (const LengthCase& c : kCases) {
    if (c.malformed || c.length < 2) continue;
    SCOPED_TRACE(testing::Message() << "length " << c.length);
    size_t payload_size = c.length - 2;  // an empty topic takes two bytes
    std::unique_ptr<uint8_t[]> payload(new uint8_t[payload_size + 1]);
    Publish publish{.topic = "", .payload = Bytes(payload.get(), payload_size)};
    std::vector<uint8_t> out;
    ASSERT_FALSE(EncodePublishHeader(publish, out));
    std::vector<uint8_t> expected = {0x30};
    expected.insert(expected.end(), c.wire.begin(), c.wire.end());
    expected.insert(expected.end(), {0x00, 0x00});  // empty topic
    EXPECT_EQ(out, expected);
    EXPECT_EQ(EncodedSize(publish).size, expected.size() + payload_size);
  }
  std::vector<uint8_t> out;
  ASSERT_FALSE(Encode(Pingreq{}, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0xc0, 0x00}));  // PINGREQ, length 0
}

TEST(RemainingLength, RefusesToEncodeMoreThanTheMaximum) {
  size_t payload_size = kMaxRemainingLength - 2 + 1;
  std::unique_ptr<uint8_t[]> payload(new uint8_t[payload_size]);
  Publish publish{.topic = "", .payload = Bytes(payload.get(), payload_size)};
  std::vector<uint8_t> out;
  Error err = EncodePublishHeader(publish, out);
  EXPECT_EQ(err.code, Errc::kTooLarge);
  EXPECT_EQ(err.text, "PUBLISH body of 268435456 bytes is too large");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace mqttcodec
