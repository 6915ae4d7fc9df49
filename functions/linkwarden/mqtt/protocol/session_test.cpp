/*
 * Tests Session against byte streams that a mqttcodec::StreamDecoder splits while asking
 * Session::Admit about each fixed header, as a connection does. Drive feeds a stream, hands each
 * complete frame to Session::Handle, carries out the returned actions in order and records them in
 * an Outcome. It completes a Register at once through Registered, so the CONNACK lands in sent
 * before any later answer. The tables cover accepted and refused CONNECTs, the packets of a
 * connected device, packets before CONNECT, how much of a packet's body is held whatever length it
 * declares, and the dropping of a PUBLISH too long to use. Every case builds its own Session, so
 * no state carries over between rows.
 */
#include "functions/linkwarden/mqtt/protocol/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace linkwarden::mqtt::protocol {
namespace {

using Wire = std::vector<uint8_t>;

// The one fingerprint listed for dev1; a case that sets any other 64-character value gets a
// CONNACK with return code 5, not authorised.
const std::string kFp(64, 'a');
// Session keeps only a reference to its certificates, so this namespace-scope table outlives every
// Session built on it.
const ClientCerts kCerts = {{"dev1", {kFp}}};

// What a session asked its connection to do for a byte stream.
struct Outcome {
  // The bytes of every Send, joined in the order they were carried out, so a CONNACK and the
  // answers after it compare as one Wire.
  Wire sent;
  // Topic and payload are copied out of the frame, since a Forward's views point into a body that
  // Drive does not keep.
  std::vector<std::pair<std::string, std::string>> forwards;  // topic, payload
  std::vector<std::string> registered;
  std::vector<std::string> dropped;  // the ERROR line of each packet dropped
  // Set by the first Close carried out; Drive's loop stops feeding input once it is true.
  bool closed = false;
  std::string error;  // the ERROR line of the close
};

// Splits the stream as the connection does, carries out each action and
// completes every registration at once.
Outcome Drive(Session& s, const Wire& wire) {
  // The decoder asks the session under test about each header, so the same rules that a connection
  // applies decide what is held, read past or refused.
  mqttcodec::StreamDecoder decoder([&](const mqttcodec::FixedHeader& h) { return s.Admit(h); });
  Outcome o;
  // Each handler says whether the actions after it are carried out.
  auto carryOut = [&](Actions actions, auto& self) -> void {
    auto each = Overloaded{
        [&](const Send& send) {
          o.sent.insert(o.sent.end(), send.bytes.begin(), send.bytes.end());
          return true;
        },
        [&](const Forward& f) {
          o.forwards.emplace_back(std::string(f.topic()),
                                  std::string(mqttcodec::AsText(f.payload())));
          return true;
        },
        [&](const Register& r) {
          o.registered.push_back(r.clientId);
          // Registration completes at once: the CONNACK from Registered is carried out before any
          // action that follows the Register, which matches a connection that reads nothing more
          // until then.
          self(Actions{s.Registered()}, self);
          return true;
        },
        [&](const Drop& d) {
          o.dropped.push_back(d.error);
          return true;
        },
        [&](const Close& c) {
          o.closed = true;
          o.error = c.error;
          // Returning false stops the loop below, so no action after a Close is carried out.
          return false;
        },
    };
    for (auto& a : actions) {
      // std::visit returns the chosen handler's bool, so each handler decides whether the rest of
      // the list runs.
      if (!std::visit(each, a)) return;
    }
  };
  mqttcodec::Bytes input(wire.data(), wire.size());
  // Bytes after a Close are never fed, which is how RefusedConnects shows that a trailing PINGREQ
  // is never read.
  while (!input.empty() && !o.closed) {
    const auto step = decoder.Feed(input);
    // Feed reports how much it took; input moves on by exactly that, so a packet that ends
    // mid-buffer leaves the next one's bytes for the next round.
    input = input.subspan(step.consumed);
    if (step.status == mqttcodec::StreamDecoder::Status::kError) {
      // A decoder error becomes a Close through Stopped: a refusal from Admit keeps its own line,
      // and anything else gets the decoding error prefix.
      carryOut({Stopped(decoder.error())}, carryOut);
    } else if (step.status == mqttcodec::StreamDecoder::Status::kPacket) {
      carryOut(s.Handle(decoder.TakeFrame()), carryOut);
    }
  }
  return o;
}

// Joins wires in order, used to put a CONNECT ahead of a row's input and a PINGREQ after it.
Wire Cat(std::initializer_list<Wire> parts) {
  Wire out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// CONNECT of dev1 with a clean session and keep-alive 60, at each level.
const Wire kConnect3 = {
    0x10, 0x12,                                // CONNECT, remaining length 18
    0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p',  // protocol name
    0x03,                                      // level 3
    0x02,                                      // clean session
    0x00, 0x3C,                                // keep-alive 60
    0x00, 0x04, 'd', 'e', 'v', '1',            // client identifier
};
// Remaining length 16 is 2 + 4 for the protocol name, 1 for the level, 1 for the flags, 2 for
// keep-alive and 2 + 4 for "dev1".
const Wire kConnect4 = {
    0x10, 0x10,                      // CONNECT, remaining length 16
    0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
    0x04,                            // level 4
    0x02,                            // clean session
    0x00, 0x3C,                      // keep-alive 60
    0x00, 0x04, 'd', 'e', 'v', '1',  // client identifier
};
// Type 2 in the high nibble, remaining length 2, session-present 0, return code 0.
const Wire kConnackAccepted = {0x20, 0x02, 0x00, 0x00};  // CONNACK, accepted

struct Level {
  const char* name;
  const Wire& connect;
};
// Tests of a connected device run once per entry, so both protocol levels pass through the same
// rows.
const Level kLevels[] = {{"level 3", kConnect3}, {"level 4", kConnect4}};

// Handle answers an accepted CONNECT with a Register alone; the CONNACK comes only from
// Registered, and connected turns true only then.
TEST(SessionTest, ConnectIsAnsweredOnlyOnceRegistered) {
  for (const auto& level : kLevels) {
    SCOPED_TRACE(level.name);
    Session s(kCerts, "127.0.0.1:5000");
    s.SetFingerprint(kFp);
    mqttcodec::StreamDecoder d([&](const mqttcodec::FixedHeader& h) { return s.Admit(h); });
    ASSERT_EQ(d.Feed(mqttcodec::Bytes(level.connect.data(), level.connect.size())).status,
              mqttcodec::StreamDecoder::Status::kPacket);
    // Handle is called directly rather than through Drive, so that the state between Register and
    // Registered can be observed.
    Actions first = s.Handle(d.TakeFrame());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Register>(first[0]));
    EXPECT_EQ(std::get<Register>(first[0]).clientId, "dev1");
    EXPECT_FALSE(s.connected());
    const std::string bytes = s.Registered().bytes;
    EXPECT_EQ(Wire(bytes.begin(), bytes.end()), kConnackAccepted);
    EXPECT_TRUE(s.connected());
  }
}

// Each refused CONNECT is answered with a CONNACK that carries a non-zero return code, then ends
// with no Register and no ERROR line. Return code 5 covers an unlisted fingerprint and an empty
// identifier; return code 1 covers a level the session does not take.
TEST(SessionTest, RefusedConnects) {
  struct {
    const char* name;
    Wire wire;
    std::string fingerprint;
    Wire answer;
  } cases[] = {
      {"unlisted certificate, level 4",
       kConnect4,
       std::string(64, 'b'),
       {0x20, 0x02, 0x00, 0x05}},  // CONNACK, not authorised
      {"unlisted certificate, level 3", kConnect3, std::string(64, 'b'), {0x20, 0x02, 0x00, 0x05}},
      {"level 5 with a listed certificate",
       {0x10, 0x10, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x3C, 0x00, 0x04, 'd', 'e',
        'v', '1'},
       kFp,
       {0x20, 0x02, 0x00, 0x01}},  // CONNACK, unacceptable protocol version
      {"MQIsdp at level 2",
       {0x10, 0x12, 0x00, 0x06, 'M',  'Q',  'I', 's', 'd', 'p',
        0x02, 0x02, 0x00, 0x3C, 0x00, 0x04, 'd', 'e', 'v', '1'},
       kFp,
       {0x20, 0x02, 0x00, 0x01}},
      {"empty identifier: no thing has that name",
       {0x10, 0x0C, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x3C, 0x00, 0x00},
       kFp,
       {0x20, 0x02, 0x00, 0x05}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kCerts, "127.0.0.1:5000");
    s.SetFingerprint(c.fingerprint);
    // What follows a refused CONNECT is never read.
    const Outcome o = Drive(s, Cat({c.wire, {0xC0, 0x00}}));
    EXPECT_EQ(o.sent, c.answer);
    EXPECT_TRUE(o.registered.empty());
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.error, "");
    EXPECT_FALSE(s.connected());
  }
}

TEST(SessionTest, PacketsOfAConnectedDevice) {
  // Each row gives its input after the CONNECT, the bytes expected after the CONNACK, the
  // forwards, whether the reader closed, and the expected ERROR line or its prefix. The rows show
  // that every SUBSCRIBE filter is granted QoS 0 whatever it asks, that DUP and RETAIN (0x39) do
  // not stop a QoS 0 PUBLISH, and that a second CONNECT closes with no line.
  struct {
    const char* name;
    Wire in;
    Wire sent;
    std::vector<std::pair<std::string, std::string>> forwards;
    bool closed;
    std::string error;
  } cases[] = {
      {"PINGREQ", {0xC0, 0x00}, {0xD0, 0x00}, {}, false, ""},
      {"SUBSCRIBE with three filters",
       {0x82, 0x0E,                                 // SUBSCRIBE, remaining length 14
        0x12, 0x34,                                 // packet identifier
        0x00, 0x01, 'a', 0x01,                      // "a", QoS 1
        0x00, 0x01, 'b', 0x02,                      // "b", QoS 2
        0x00, 0x01, 'c', 0x00},                     // "c", QoS 0
       {0x90, 0x05, 0x12, 0x34, 0x00, 0x00, 0x00},  // SUBACK, QoS 0 granted thrice
       {},
       false,
       ""},
      {"UNSUBSCRIBE",
       {0xA2, 0x05, 0x00, 0x07, 0x00, 0x01, 'a'},
       {0xB0, 0x02, 0x00, 0x07},
       {},
       false,
       ""},
      {"QoS 0 PUBLISH, RETAIN and DUP ignored",
       {0x39, 0x06, 0x00, 0x02, 't', '/', 'h',
        'i'},  // PUBLISH, DUP, RETAIN, topic "t/", payload "hi"
       {},
       {{"t/", "hi"}},
       false,
       ""},
      {"QoS 0 PUBLISH with an empty payload",
       {0x30, 0x03, 0x00, 0x01, 'x'},
       {},
       {{"x", ""}},
       false,
       ""},
      {"two PUBLISH then PINGREQ, in order",
       {0x30, 0x04, 0x00, 0x01, 'a', '1', 0x30, 0x04, 0x00, 0x01, 'a', '2', 0xC0, 0x00},
       {0xD0, 0x00},
       {{"a", "1"}, {"a", "2"}},
       false,
       ""},
      {"QoS 1 PUBLISH: no PUBACK",
       {0x32, 0x07, 0x00, 0x01, 't', 0x00, 0x01, 'h', 'i'},
       {},
       {},
       true,
       "MQTT QoS Error: Duskwillow does not support QoS 1."},
      {"QoS 2 PUBLISH: no PUBREC",
       {0x34, 0x07, 0x00, 0x01, 't', 0x00, 0x01, 'h', 'i'},
       {},
       {},
       true,
       "MQTT QoS Error: Duskwillow does not support QoS 2."},
      {"DISCONNECT ends quietly; nothing after it is handled",
       {0xE0, 0x00, 0xC0, 0x00},
       {},
       {},
       true,
       ""},
      {"a second CONNECT", kConnect4, {}, {}, true, ""},
      {"PUBACK from a device",
       {0x40, 0x02, 0x00, 0x01},
       {},
       {},
       true,
       "reader: unknown msg type *mqtt.PubAck"},
      {"PINGRESP from a device",
       {0xD0, 0x00},
       {},
       {},
       true,
       "reader: unknown msg type *mqtt.PingResp"},
      {"PUBLISH whose topic runs past its end",
       {0x30, 0x03, 0x00, 0x05, 'x'},
       {},
       {},
       true,
       "MQTT message decoding error: unable to decode received MQTT message. "},
      {"SUBSCRIBE without filters",
       {0x82, 0x02, 0x00, 0x01},
       {},
       {},
       true,
       "MQTT message decoding error: unable to decode received MQTT message. "},
  };
  // Every row runs at both protocol levels, each time on a fresh Session that connects first.
  for (const auto& level : kLevels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(level.name) + ": " + c.name);
      Session s(kCerts, "127.0.0.1:5000");
      s.SetFingerprint(kFp);
      const Outcome o = Drive(s, Cat({level.connect, c.in}));
      // The CONNECT at the head of each stream registers dev1 exactly once, whatever the row does
      // after it.
      EXPECT_EQ(o.registered, std::vector<std::string>{"dev1"});
      EXPECT_EQ(o.sent, Cat({kConnackAccepted, c.sent}));
      EXPECT_EQ(o.forwards, c.forwards);
      EXPECT_EQ(o.closed, c.closed);
      // Decoding errors carry the codec's own detail after the fixed prefix.
      EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
      // The prefix check above passes for any error when the expected line is empty, so this line
      // also checks that both are empty or both are not.
      EXPECT_EQ(o.error.empty(), c.error.empty());
    }
  }
}

// Before a CONNECT is accepted, Admit refuses every other type with an empty refusal, so the
// reader ends with nothing sent and no ERROR line.
TEST(SessionTest, BeforeConnect) {
  struct {
    const char* name;
    Wire in;
  } cases[] = {
      // Refused on the fixed header, before any body byte is stored.
      {"PINGREQ", {0xC0, 0x00}},
      {"PUBLISH", {0x30, 0x03, 0x00, 0x01, 'x'}},
      {"PUBACK", {0x40, 0x02, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kCerts, "127.0.0.1:5000");
    s.SetFingerprint(kFp);
    const Outcome o = Drive(s, c.in);
    EXPECT_TRUE(o.closed);
    EXPECT_EQ(o.error, "") << "ends unanswered and without a line";
    EXPECT_TRUE(o.sent.empty());
    EXPECT_TRUE(o.forwards.empty());
  }
  // A whole packet handed over before CONNECT ends the connection unanswered.
  Session s(kCerts, "127.0.0.1:5000");
  // Handle runs Admit itself, so a frame handed over without the decoder's check still ends in an
  // empty Close.
  const Actions a = s.Handle(mqttcodec::Frame{{mqttcodec::PacketType::kPingreq, 0, 0, 2}, {}});
  ASSERT_EQ(a.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<Close>(a[0]));
  EXPECT_EQ(std::get<Close>(a[0]).error, "");
}

// A fixed header with the given first byte that declares length body bytes.
Wire Header(uint8_t first, uint32_t length) {
  // Writes length as an MQTT remaining length, seven bits per byte with the low bits first and the
  // high bit set while more bytes follow. For example, 131072 gives 0x80 0x80 0x08, and 0 gives a
  // single 0x00 because the loop body runs once before the n < 128 break.
  Wire head = {first};
  for (uint32_t n = length;; n /= 128) {
    head.push_back(static_cast<uint8_t>(n % 128) | (n >= 128 ? 0x80 : 0));
    if (n < 128) break;
  }
  return head;
}

// What the reader holds of each kind of packet, however long it claims to
// be: the header alone, then the claimed body (zeros) in reads of 32 KiB
// through the decoder the session admits with. A refused packet ends the
// connection before a byte of its body is taken.
TEST(SessionTest, WhatIsHeldOfEachPacketWhateverItsLength) {
  // 67,108,864 bytes, a length far past every limit, used to show that a refusal never depends on
  // reading the body.
  constexpr uint32_t kMiB64 = 64u << 20;
  const std::string decoding =
      "MQTT message decoding error: unable to decode received MQTT message. ";
  struct Case {
    const char* name;
    bool connected;
    uint8_t first;    // type and flags
    uint32_t length;  // declared remaining length
    uint32_t held;    // body bytes handed to the session
    // For a refused packet, the ERROR line that ends the connection.
    std::optional<std::string> refusal;
  };
  // A disengaged taken marks a packet that is admitted; quiet marks one that is refused with an
  // empty ERROR line.
  const std::optional<std::string> taken, quiet = "";
  // The expected line for a body over its limit carries the decoding prefix, since Stopped sends
  // everything that is not a plain refusal through Malformed.
  const auto over = [&](const char* type, uint32_t length, uint32_t limit) {
    return decoding + type + " of " + std::to_string(length) + " bytes is over the limit of " +
           std::to_string(limit);
  };
  const auto bodyless = [&](const char* type, uint32_t length) {
    return decoding + type + " must have a remaining length of 0, not " + std::to_string(length);
  };
  const auto unknown = [](const char* name) {
    return std::string("reader: unknown msg type *mqtt.") + name;
  };
  // 393226 is kMaxConnectBody, 6 × 65537 + 4. 196609 is kLongestUsablePublish, 2 + 65535 + 131072,
  // and is held whole. One byte more makes Admit keep only kKeptOfLongPublish, 65537 bytes, and
  // count the remaining 131073 in cut. 268435455 is the largest remaining length that four length
  // bytes can encode.
  const Case cases[] = {
      {"CONNECT of the largest size its fields allow", false, 0x10, 393226, 393226, taken},
      {"CONNECT one byte longer", false, 0x10, 393227, 0, over("CONNECT", 393227, 393226)},
      {"PUBLISH before CONNECT", false, 0x30, 10, 0, quiet},
      {"PUBACK of 64 MiB before CONNECT", false, 0x40, kMiB64, 0, quiet},
      {"a second CONNECT", true, 0x10, 18, 0, quiet},
      {"QoS 0 PUBLISH", true, 0x30, 1000, 1000, taken},
      {"QoS 0 PUBLISH, longest topic and largest payload", true, 0x30, 196609, 196609, taken},
      {"QoS 0 PUBLISH one byte longer: read past, its topic kept", true, 0x30, 196610, 65537,
       taken},
      {"QoS 0 PUBLISH of the largest length", true, 0x31, 268435455, 65537, taken},
      {"QoS 1 PUBLISH", true, 0x32, 9, 0, "MQTT QoS Error: Duskwillow does not support QoS 1."},
      {"QoS 2 PUBLISH of 64 MiB", true, 0x34, kMiB64, 0,
       "MQTT QoS Error: Duskwillow does not support QoS 2."},
      {"SUBSCRIBE of the largest size", true, 0x82, 131072, 131072, taken},
      {"SUBSCRIBE one byte longer", true, 0x82, 131073, 0, over("SUBSCRIBE", 131073, 131072)},
      {"SUBSCRIBE of 64 MiB", true, 0x82, kMiB64, 0, over("SUBSCRIBE", kMiB64, 131072)},
      {"UNSUBSCRIBE of the largest size", true, 0xA2, 131072, 131072, taken},
      {"UNSUBSCRIBE of 64 MiB", true, 0xA2, kMiB64, 0, over("UNSUBSCRIBE", kMiB64, 131072)},
      {"PINGREQ", true, 0xC0, 0, 0, taken},
      {"PINGREQ with a body of 1 byte", true, 0xC0, 1, 0, bodyless("PINGREQ", 1)},
      {"PINGREQ with a body of 131,072 bytes", true, 0xC0, 131072, 0, bodyless("PINGREQ", 131072)},
      {"PINGREQ of 64 MiB", true, 0xC0, kMiB64, 0, bodyless("PINGREQ", kMiB64)},
      {"DISCONNECT", true, 0xE0, 0, 0, taken},
      {"DISCONNECT with a body of 1 byte", true, 0xE0, 1, 0, bodyless("DISCONNECT", 1)},
      {"DISCONNECT of 64 MiB", true, 0xE0, kMiB64, 0, bodyless("DISCONNECT", kMiB64)},
      {"CONNACK", true, 0x20, 2, 0, unknown("ConnAck")},
      {"PUBACK", true, 0x40, 2, 0, unknown("PubAck")},
      {"PUBACK of 64 MiB", true, 0x40, kMiB64, 0, unknown("PubAck")},
      {"PUBREC", true, 0x50, 2, 0, unknown("PubRec")},
      {"PUBREL of 64 MiB", true, 0x62, kMiB64, 0, unknown("PubRel")},
      {"PUBCOMP", true, 0x70, 2, 0, unknown("PubComp")},
      {"SUBACK of 64 MiB", true, 0x90, kMiB64, 0, unknown("SubAck")},
      {"UNSUBACK", true, 0xB0, 2, 0, unknown("UnsubAck")},
      {"PINGRESP of 64 MiB", true, 0xD0, kMiB64, 0, unknown("PingResp")},
  };
  // Reads of 32 KiB bring a large body in many Feed calls, which lets the check below see the
  // buffer the decoder reserves along the way.
  const Wire zeros(32 * 1024, 0);
  // Each row on its own: one that fails leaves the others to run.
  const auto check = [&](const Case& c) {
    Session s(kCerts, "127.0.0.1:5000");
    s.SetFingerprint(kFp);
    if (c.connected) {
      // The device connects through Drive first, so the header under test is judged by a session
      // that is already connected.
      ASSERT_EQ(Drive(s, kConnect4).registered.size(), 1u);
    }
    // A new decoder is needed because Drive's decoder does not outlive the call.
    mqttcodec::StreamDecoder decoder([&](const mqttcodec::FixedHeader& h) { return s.Admit(h); });
    const Wire head = Header(c.first, c.length);
    auto step = decoder.Feed(head);
    if (c.refusal) {
      ASSERT_EQ(step.status, mqttcodec::StreamDecoder::Status::kError);
      EXPECT_EQ(Stopped(decoder.error()).error, *c.refusal);
      // Once the decoder has stopped at an error it takes nothing more: a 32 KiB read reports 0
      // consumed.
      EXPECT_EQ(decoder.Feed(zeros).consumed, 0u) << "nothing of the body is taken";
      return;
    }
    // A zero-length body completes on the header alone; any other body leaves the decoder waiting
    // for more.
    ASSERT_EQ(step.status, c.length == 0 ? mqttcodec::StreamDecoder::Status::kPacket
                                         : mqttcodec::StreamDecoder::Status::kNeedMore);
    uint64_t read = 0;
    size_t mostReserved = 0;
    while (step.status == mqttcodec::StreamDecoder::Status::kNeedMore) {
      step = decoder.Feed(
          mqttcodec::Bytes(zeros).first(std::min<uint64_t>(zeros.size(), c.length - read)));
      ASSERT_NE(step.status, mqttcodec::StreamDecoder::Status::kError) << decoder.error().text;
      read += step.consumed;
      // The largest buffer the decoder reserved at any point; the check below shows it never
      // exceeds what is held, even while 268,435,455 declared bytes are read.
      mostReserved = std::max(mostReserved, decoder.capacity());
    }
    EXPECT_EQ(read, c.length) << "the whole body is read";
    const mqttcodec::Frame frame = decoder.TakeFrame();
    EXPECT_EQ(frame.body.size(), c.held);
    // Bytes read past are counted, not kept; for example 196610 − 65537 = 131073.
    EXPECT_EQ(frame.cut, c.length - c.held);
    EXPECT_LE(mostReserved, c.held);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check(c);
  }
}

// A QoS 0 PUBLISH too long for any topic to leave its payload within the
// translator's limit is read past and dropped with the translator's line;
// the connection goes on. Its topic is still checked.
TEST(SessionTest, APublishTooLongIsDropped) {
  // PayloadTooLarge's text with the 131072 of kMaxPayloadBytes filled in.
  const std::string sizeLine = "The message size exceeded the max allowed size of 131072 bytes.";
  // Builds a QoS 0 PUBLISH with a two-byte big-endian topic length, the topic, and payload bytes
  // of 'p'. The longest topic with 131072 payload bytes makes a body of 196609, the most that is
  // held whole and forwarded.
  const auto publish = [](const std::string& topic, size_t payload) {
    Wire body = {static_cast<uint8_t>(topic.size() >> 8), static_cast<uint8_t>(topic.size())};
    body.insert(body.end(), topic.begin(), topic.end());
    body.resize(body.size() + payload, 'p');
    return Cat({Header(0x30, static_cast<uint32_t>(body.size())), body});
  };
  const std::string longest(65535, 't');
  struct {
    const char* name;
    Wire in;
    size_t forwarded;  // payload bytes of the one message forwarded, if any
    std::vector<std::string> dropped;
    std::string error;
  } cases[] = {
      {"longest topic, largest payload: forwarded", publish(longest, 131072), 131072, {}, ""},
      {"longest topic, one byte more", publish(longest, 131073), 0, {sizeLine}, ""},
      {"short topic, 8 MiB", publish("big", 8u << 20), 0, {sizeLine}, ""},
      {"a topic that is not UTF-8",
       publish(std::string("\xff\xfe", 2), 300000),
       0,
       {},
       "MQTT message decoding error: unable to decode received MQTT message. "},
  };
  // The non-UTF-8 row is read past like the others, yet it closes with the decoding line, because
  // HandlePublish decodes the kept topic before it looks at cut.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kCerts, "127.0.0.1:5000");
    s.SetFingerprint(kFp);
    // The trailing PINGREQ shows whether the reader went on: its PINGRESP follows the CONNACK only
    // when nothing closed.
    const Outcome o = Drive(s, Cat({kConnect4, c.in, {0xC0, 0x00}}));
    EXPECT_EQ(o.dropped, c.dropped);
    ASSERT_EQ(o.forwards.size(), c.forwarded ? 1u : 0u);
    if (c.forwarded) {
      EXPECT_EQ(o.forwards[0].second.size(), c.forwarded);
    }
    EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
    // A dropped packet never closes the reader; only a row that expects an ERROR line does.
    EXPECT_EQ(o.closed, !c.error.empty());
    if (c.error.empty()) {
      EXPECT_EQ(o.sent, Cat({kConnackAccepted, {0xD0, 0x00}})) << "goes on";
    }
  }
}

}  // namespace
}  // namespace linkwarden::mqtt::protocol
