/*
 * Tests the MQTT codec against exact byte sequences. Each packet type must encode to fixed bytes
 * and decode back equal. Encode must append to its output and leave it untouched when it refuses.
 * A PUBLISH must be writable as a header followed by its payload. Malformed input must fail with a
 * specific code and message, both through DecodePacket and through StreamDecoder. The tables
 * RoundTrips and kMalformed and the Unencodable cases hold the data, and each test loops over one
 * table with SCOPED_TRACE naming the case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libs/mqttcodec/mqttcodec.h"

namespace mqttcodec {
namespace {

using Wire = std::vector<uint8_t>;

// One case checked in both directions: the packet must encode to wire, and wire must decode to the
// packet.
struct RoundTrip {
  const char* name;
  Packet packet;
  Wire wire;
};

const std::vector<RoundTrip>& RoundTrips() {
  // Built once on first call. Remaining lengths are sums of the body fields. "connect minimal" has
  // 6 bytes of protocol name, 1 for level, 1 for flags, 2 for keep alive and 6 for client id,
  // giving 16 = 0x10. In the will case, 0xec sets bits 7, 6, 5, 3 and 2: username, password, will
  // retain, will QoS 1 (bits 4-3 = 01) and will, with clean session clear.
  static const std::vector<RoundTrip> cases = {
      {"connect minimal",
       Connect{.clean_session = true, .keep_alive = 60, .client_id = "dev1"},
       {0x10, 0x10,                      // CONNECT, 16 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
        0x04,                            // level 4 (3.1.1)
        0x02,                            // clean session
        0x00, 0x3c,                      // keep alive 60 s
        0x00, 0x04, 'd', 'e', 'v', '1'}},
      {"connect with will, username and password",
       Connect{.will_flag = true,
               .will_qos = 1,
               .will_retain = true,
               .username_flag = true,
               .password_flag = true,
               .keep_alive = 0,
               .client_id = "c1",
               .will_topic = "lw/t",
               .will_message = AsBytes("bye"),
               .username = "u",
               .password = AsBytes("pw")},
       {0x10, 0x20,                            // CONNECT, 32 bytes
        0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04,  // "MQTT", level 4
        0xec,                                  // username, password, will retain, will QoS 1, will
        0x00, 0x00,                            // no keep alive
        0x00, 0x02, 'c', '1',                  // client id
        0x00, 0x04, 'l', 'w', '/', 't',        // will topic
        0x00, 0x03, 'b', 'y', 'e',             // will message
        0x00, 0x01, 'u',                       // username
        0x00, 0x02, 'p', 'w'}},                // password
      {"connack session present",
       Connack{.session_present = true},
       {0x20, 0x02, 0x01, 0x00}},  // CONNACK, session present, accepted
      {"connack not authorised",
       Connack{.return_code = ConnackCode::kNotAuthorized},
       {0x20, 0x02, 0x00, 0x05}},  // CONNACK, not authorised
      {"publish qos 0",
       Publish{.topic = "a/b", .payload = AsBytes("hi")},
       {0x30, 0x07,                 // PUBLISH, QoS 0, 7 bytes
        0x00, 0x03, 'a', '/', 'b',  // topic
        'h', 'i'}},                 // payload
      {"publish qos 1 dup retain",
       Publish{.dup = true,
               .qos = 1,
               .retain = true,
               .topic = "t",
               .packet_id = 10,
               .payload = AsBytes("x")},
       {0x3b, 0x06,       // PUBLISH, DUP, QoS 1, RETAIN
        0x00, 0x01, 't',  // topic
        0x00, 0x0a,       // packet id 10
        'x'}},
      {"publish qos 2 empty payload",
       Publish{.qos = 2, .topic = "t", .packet_id = 0x1234},
       {0x34, 0x05, 0x00, 0x01, 't', 0x12, 0x34}},  // PUBLISH, QoS 2, id 0x1234
      {"puback", Puback{1}, {0x40, 0x02, 0x00, 0x01}},
      {"pubrec", Pubrec{0xffff}, {0x50, 0x02, 0xff, 0xff}},
      {"pubrel", Pubrel{2}, {0x62, 0x02, 0x00, 0x02}},  // PUBREL carries flags 0b0010
      {"pubcomp", Pubcomp{3}, {0x70, 0x02, 0x00, 0x03}},
      {"subscribe",
       Subscribe{.packet_id = 2, .topics = {{"a/+", 1}, {"#", 2}}},
       {0x82, 0x0c,                       // SUBSCRIBE, flags 0b0010, 12 bytes
        0x00, 0x02,                       // packet id
        0x00, 0x03, 'a', '/', '+', 0x01,  // filter, QoS 1
        0x00, 0x01, '#', 0x02}},          // filter, QoS 2
      {"suback",
       Suback{.packet_id = 2, .return_codes = {0x01, 0x02, kSubackFailure}},
       {0x90, 0x05, 0x00, 0x02, 0x01, 0x02, 0x80}},  // SUBACK: QoS 1, QoS 2, failure
      {"unsubscribe",
       Unsubscribe{.packet_id = 4, .filters = {"a/+", "#"}},
       {0xa2, 0x0a,                 // UNSUBSCRIBE, flags 0b0010, 10 bytes
        0x00, 0x04,                 // packet id
        0x00, 0x03, 'a', '/', '+',  // filter
        0x00, 0x01, '#'}},          // filter
      {"unsuback", Unsuback{4}, {0xb0, 0x02, 0x00, 0x04}},
      {"pingreq", Pingreq{}, {0xc0, 0x00}},
      {"pingresp", Pingresp{}, {0xd0, 0x00}},
      {"disconnect", Disconnect{}, {0xe0, 0x00}},
  };
  return cases;
}

TEST(Codec, RoundTripsEveryPacketType) {
  // Indexed by the 4-bit packet type, 0 to 15.
  bool seen[16] = {};
  for (const RoundTrip& c : RoundTrips()) {
    SCOPED_TRACE(c.name);
    // Marks the case's packet type as covered.
    seen[static_cast<int>(TypeOf(c.packet))] = true;

    Wire encoded;
    ASSERT_FALSE(Encode(c.packet, encoded));
    EXPECT_EQ(encoded, c.wire);
    std::string as_text;
    // The std::string form of Encode must write the same bytes.
    ASSERT_FALSE(Encode(c.packet, as_text));
    EXPECT_EQ(Wire(as_text.begin(), as_text.end()), c.wire);
    // The predicted size must match what Encode actually wrote.
    EXPECT_EQ(EncodedSize(c.packet).size, c.wire.size());

    PacketResult decoded = DecodePacket(c.wire);
    ASSERT_FALSE(decoded.error) << decoded.error.text;
    // size is the number of bytes consumed, here the whole wire.
    EXPECT_EQ(decoded.size, c.wire.size());
    EXPECT_TRUE(decoded.packet == c.packet);
  }
  // Types 1 to 14 must each have a case; 0 and 15 are reserved and are covered by kMalformed.
  for (int type = 1; type <= 14; ++type) EXPECT_TRUE(seen[type]) << "no case for type " << type;
}

TEST(Codec, EncodeAppendsAfterExistingBytes) {
  // 0xaa stands in front as existing content: each Encode must append after it, not overwrite it.
  Wire out = {0xaa};
  ASSERT_FALSE(Encode(Puback{1}, out));
  ASSERT_FALSE(Encode(Pingresp{}, out));
  EXPECT_EQ(out, (Wire{0xaa, 0x40, 0x02, 0x00, 0x01, 0xd0, 0x00}));
}

// The header-only form plus the payload written from its own buffer is the whole packet.
TEST(Codec, PublishHeaderAndPayloadMakeThePacket) {
  // The remaining length is 2 + 17 (topic) + 2 (packet id) + 200 = 221. Since 221 is over 127, the
  // length takes two bytes, and the whole packet is 1 + 2 + 221 = 224 bytes.
  std::string payload(200, 'p');  // two length bytes
  Publish publish{
      .qos = 1, .topic = "sensors/dev1/temp", .packet_id = 9, .payload = AsBytes(payload)};
  Wire whole;
  ASSERT_FALSE(Encode(publish, whole));
  Wire scatter;
  // Writes every byte except the payload, with the remaining length already counting the payload.
  ASSERT_FALSE(EncodePublishHeader(publish, scatter));
  EXPECT_EQ(scatter.size(), whole.size() - payload.size());
  scatter.insert(scatter.end(), payload.begin(), payload.end());
  EXPECT_EQ(scatter, whole);

  // Decodes the whole packet to show where its payload lives.
  PacketResult decoded = DecodePacket(whole);
  ASSERT_FALSE(decoded.error);
  // std::get throws if the decoder returned another packet type.
  const auto& got = std::get<Publish>(decoded.packet);
  // The decoded payload is a view into the buffer, not a copy.
  EXPECT_EQ(got.payload.data(), whole.data() + whole.size() - payload.size());
}

// A byte sequence that must be refused, with the exact code and message expected.
struct Malformed {
  const char* name;
  Wire wire;
  Errc code;
  const char* text;
};

// Notes on some cases. 0x01 0x2c declares a 300-byte topic inside a 4-byte body. The remaining
// length may use at most four bytes, and four 0xff bytes all ask for a fifth. "body shorter than
// declared" declares 5 bytes but carries 3, so it is incomplete rather than malformed. 0x41 is 65,
// so reserved bits above the QoS are set.
const Malformed kMalformed[] = {
    {"reserved type 0", {0x00, 0x00}, Errc::kReservedType, "reserved packet type 0"},
    {"reserved type 15", {0xf0, 0x00}, Errc::kReservedType, "reserved packet type 15"},
    {"publish qos 3",
     {0x36, 0x03, 0x00, 0x01, 't'},
     Errc::kInvalidFlags,
     "invalid QoS 3 for PUBLISH"},
    {"subscribe flags 0",
     {0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00},
     Errc::kInvalidFlags,
     "invalid flags 0x0 for SUBSCRIBE"},
    {"subscribe flags 3",
     {0x83, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00},
     Errc::kInvalidFlags,
     "invalid flags 0x3 for SUBSCRIBE"},
    {"unsubscribe flags 0",
     {0xa0, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'},
     Errc::kInvalidFlags,
     "invalid flags 0x0 for UNSUBSCRIBE"},
    {"pubrel flags 0",
     {0x60, 0x02, 0x00, 0x01},
     Errc::kInvalidFlags,
     "invalid flags 0x0 for PUBREL"},
    {"puback flags 1",
     {0x41, 0x02, 0x00, 0x01},
     Errc::kInvalidFlags,
     "invalid flags 0x1 for PUBACK"},
    {"connect flags 8", {0x18, 0x00}, Errc::kInvalidFlags, "invalid flags 0x8 for CONNECT"},
    {"pingreq flags 2", {0xc2, 0x00}, Errc::kInvalidFlags, "invalid flags 0x2 for PINGREQ"},
    {"five length bytes",
     {0x30, 0xff, 0xff, 0xff, 0xff, 0x01},
     Errc::kMalformedRemainingLength,
     "malformed remaining length"},
    {"topic past the end",
     {0x30, 0x04, 0x01, 0x2c, 'a', 'b'},
     Errc::kRunsPastEnd,
     "string length 300 of the topic runs past the end of the PUBLISH packet"},
    {"topic length cut",
     {0x30, 0x01, 0x00},
     Errc::kRunsPastEnd,
     "topic runs past the end of the PUBLISH packet"},
    {"publish without packet id",
     {0x32, 0x03, 0x00, 0x01, 't'},
     Errc::kRunsPastEnd,
     "packet id runs past the end of the PUBLISH packet"},
    {"publish packet id 0",
     {0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00},
     Errc::kZeroPacketId,
     "packet id 0 in PUBLISH"},
    {"topic not utf-8",
     {0x30, 0x04, 0x00, 0x02, 0xc3, 0x28},
     Errc::kInvalidUtf8,
     "topic in PUBLISH is not valid UTF-8"},
    {"topic with U+0000",
     {0x30, 0x03, 0x00, 0x01, 0x00},
     Errc::kInvalidUtf8,
     "topic in PUBLISH is not valid UTF-8"},
    {"topic with a surrogate",
     {0x30, 0x05, 0x00, 0x03, 0xed, 0xa0, 0x80},
     Errc::kInvalidUtf8,
     "topic in PUBLISH is not valid UTF-8"},
    {"topic with an overlong",
     {0x30, 0x04, 0x00, 0x02, 0xc0, 0xaf},
     Errc::kInvalidUtf8,
     "topic in PUBLISH is not valid UTF-8"},
    {"puback too long",
     {0x40, 0x03, 0x00, 0x01, 0x00},
     Errc::kBadLength,
     "PUBACK must have a remaining length of 2, not 3"},
    {"unsuback too short",
     {0xb0, 0x01, 0x00},
     Errc::kBadLength,
     "UNSUBACK must have a remaining length of 2, not 1"},
    {"pubcomp packet id 0",
     {0x70, 0x02, 0x00, 0x00},
     Errc::kZeroPacketId,
     "packet id 0 in PUBCOMP"},
    {"pingreq with a body",
     {0xc0, 0x01, 0x00},
     Errc::kBadLength,
     "PINGREQ must have a remaining length of 0, not 1"},
    {"disconnect with a body",
     {0xe0, 0x02, 0x00, 0x00},
     Errc::kBadLength,
     "DISCONNECT must have a remaining length of 0, not 2"},
    {"connack reserved flags",
     {0x20, 0x02, 0x02, 0x00},
     Errc::kInvalidFlags,
     "reserved CONNACK acknowledge flags are set"},
    {"connack too long",
     {0x20, 0x03, 0x00, 0x00, 0x00},
     Errc::kBadLength,
     "CONNACK must have a remaining length of 2, not 3"},
    {"subscribe without filters",
     {0x82, 0x02, 0x00, 0x01},
     Errc::kNoTopics,
     "SUBSCRIBE without topic filters"},
    {"subscribe qos 3",
     {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x03},
     Errc::kInvalidQos,
     "invalid requested QoS byte 3 in SUBSCRIBE"},
    {"subscribe reserved qos bits",
     {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x41},
     Errc::kInvalidQos,
     "invalid requested QoS byte 65 in SUBSCRIBE"},
    {"subscribe without qos byte",
     {0x82, 0x05, 0x00, 0x01, 0x00, 0x01, 'a'},
     Errc::kRunsPastEnd,
     "requested QoS runs past the end of the SUBSCRIBE packet"},
    {"subscribe packet id 0",
     {0x82, 0x06, 0x00, 0x00, 0x00, 0x01, 'a', 0x00},
     Errc::kZeroPacketId,
     "packet id 0 in SUBSCRIBE"},
    {"suback without codes",
     {0x90, 0x02, 0x00, 0x01},
     Errc::kNoTopics,
     "SUBACK without return codes"},
    {"suback code 3",
     {0x90, 0x03, 0x00, 0x01, 0x03},
     Errc::kInvalidQos,
     "invalid return code 3 in SUBACK"},
    {"unsubscribe without filters",
     {0xa2, 0x02, 0x00, 0x01},
     Errc::kNoTopics,
     "UNSUBSCRIBE without topic filters"},
    {"unsubscribe filter past the end",
     {0xa2, 0x05, 0x00, 0x01, 0x00, 0x05, 'a'},
     Errc::kRunsPastEnd,
     "string length 5 of the topic filter runs past the end of the UNSUBSCRIBE packet"},
    {"connect protocol name past the end",
     {0x10, 0x03, 0x00, 0x04, 'M'},
     Errc::kRunsPastEnd,
     "string length 4 of the protocol name runs past the end of the CONNECT packet"},
    {"connect without keep alive",
     {0x10, 0x09, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00},
     Errc::kRunsPastEnd,
     "keep alive runs past the end of the CONNECT packet"},
    {"body shorter than declared",
     {0x30, 0x05, 0x00, 0x01, 't'},
     Errc::kIncomplete,
     "incomplete packet"},
    {"header cut", {0x30}, Errc::kIncomplete, "incomplete packet"},
};

// Each case must fail with exactly its code and text.
TEST(Codec, RejectsMalformedPackets) {
  for (const Malformed& c : kMalformed) {
    SCOPED_TRACE(c.name);
    PacketResult decoded = DecodePacket(c.wire);
    EXPECT_EQ(decoded.error.code, c.code);
    EXPECT_EQ(decoded.error.text, c.text);

    // The stream decoder refuses the same bytes with the same error, from the
    // header or when the body is decoded.
    if (c.code == Errc::kIncomplete) continue;
    // Admits every header with a 1024-byte limit, larger than any case here, so refusals come from
    // the bytes and never from the limit.
    StreamDecoder stream([](const FixedHeader&) { return Admission::AcceptUpTo(1024); });
    StreamDecoder::Step step = stream.Feed(c.wire);
    // A refusal at Feed must carry the same text that DecodePacket gave.
    if (step.status == StreamDecoder::Status::kError) {
      EXPECT_EQ(stream.error().text, c.text);
    } else {
      // Otherwise Feed must have framed a whole packet, and decoding it must give the same error.
      ASSERT_EQ(step.status, StreamDecoder::Status::kPacket);
      EXPECT_EQ(stream.Decode().error.text, c.text);
    }
  }
}

// A packet Encode must refuse, with the code and text expected.
struct Unencodable {
  const char* name;
  Packet packet;
  Errc code;
  const char* text;
};

// Each case breaks a rule the decoder enforces. Most reuse the decoder's message for the same
// rule, so an encoded packet is never one the decoder would refuse.
TEST(Codec, RefusesToEncodeWhatWouldNotDecode) {
  // 70000 is more than 65535, the largest length a two-byte string prefix can state.
  static const std::string long_topic(70000, 'a');
  const Unencodable cases[] = {
      {"publish qos 3", Publish{.qos = 3, .topic = "t", .packet_id = 1}, Errc::kInvalidFlags,
       "invalid QoS 3 for PUBLISH"},
      {"publish packet id 0", Publish{.qos = 1, .topic = "t"}, Errc::kZeroPacketId,
       "packet id 0 in PUBLISH"},
      {"topic too long", Publish{.topic = long_topic}, Errc::kStringTooLong,
       "topic of 70000 bytes is too long for PUBLISH"},
      {"topic not utf-8", Publish{.topic = "\xff"}, Errc::kInvalidUtf8,
       "topic in PUBLISH is not valid UTF-8"},
      {"subscribe without filters", Subscribe{.packet_id = 1}, Errc::kNoTopics,
       "SUBSCRIBE without topic filters"},
      {"subscribe qos 3", Subscribe{.packet_id = 1, .topics = {{"a", 3}}}, Errc::kInvalidQos,
       "invalid requested QoS byte 3 in SUBSCRIBE"},
      {"suback code 7", Suback{.packet_id = 1, .return_codes = {7}}, Errc::kInvalidQos,
       "invalid return code 7 in SUBACK"},
      {"unsubscribe packet id 0", Unsubscribe{.filters = {"a"}}, Errc::kZeroPacketId,
       "packet id 0 in UNSUBSCRIBE"},
      {"puback packet id 0", Puback{0}, Errc::kZeroPacketId, "packet id 0 in PUBACK"},
      {"will qos without will", Connect{.will_qos = 1, .client_id = "c"},
       Errc::kInvalidConnectFlags, "will QoS or retain set without a will in CONNECT"},
      {"password without username", Connect{.password_flag = true, .client_id = "c"},
       Errc::kInvalidConnectFlags, "password without a username in CONNECT"},
  };
  for (const Unencodable& c : cases) {
    SCOPED_TRACE(c.name);
    // The leading 0x01 shows that a refused Encode appends nothing, not even part of a header.
    Wire out = {0x01};
    Error err = Encode(c.packet, out);
    EXPECT_EQ(err.code, c.code);
    EXPECT_EQ(err.text, c.text);
    EXPECT_EQ(out, Wire{0x01});  // nothing appended
  }
}

}  // namespace
}  // namespace mqttcodec
