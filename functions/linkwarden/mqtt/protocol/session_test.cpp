#include "functions/linkwarden/mqtt/protocol/session.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace linkwarden::mqtt::protocol {
namespace {

using Wire = std::vector<uint8_t>;

const std::string kFp(64, 'a');
const ClientCerts kCerts = {{"dev1", {kFp}}};

// What a session asked its connection to do for a byte stream.
struct Outcome {
  Wire sent;
  std::vector<std::pair<std::string, std::string>> forwards;  // topic, payload
  std::vector<std::string> registered;
  bool closed = false;
  std::string error;  // the ERROR line of the close, or the decoder's refusal
};

// Splits the stream as the connection does, carries out each action and
// completes every registration at once.
Outcome Drive(Session& s, const Wire& wire) {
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
          self(s.Registered(), self);
          return true;
        },
        [&](const Close& c) {
          o.closed = true;
          o.error = c.error;
          return false;
        },
    };
    for (auto& a : actions) {
      if (!std::visit(each, a)) return;
    }
  };
  mqttcodec::Bytes input(wire.data(), wire.size());
  while (!input.empty() && !o.closed) {
    const auto step = decoder.Feed(input);
    input = input.subspan(step.consumed);
    if (step.status == mqttcodec::StreamDecoder::Status::kError) {
      o.closed = true;
      o.error = "decoder: " + decoder.error().text;
    } else if (step.status == mqttcodec::StreamDecoder::Status::kPacket) {
      carryOut(s.Handle(decoder.TakeFrame()), carryOut);
    }
  }
  return o;
}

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
const Wire kConnect4 = {
    0x10, 0x10,                      // CONNECT, remaining length 16
    0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
    0x04,                            // level 4
    0x02,                            // clean session
    0x00, 0x3C,                      // keep-alive 60
    0x00, 0x04, 'd', 'e', 'v', '1',  // client identifier
};
const Wire kConnackAccepted = {0x20, 0x02, 0x00, 0x00};  // CONNACK, accepted

struct Level {
  const char* name;
  const Wire& connect;
};
const Level kLevels[] = {{"level 3", kConnect3}, {"level 4", kConnect4}};

TEST(SessionTest, ConnectIsAnsweredOnlyOnceRegistered) {
  for (const auto& level : kLevels) {
    SCOPED_TRACE(level.name);
    Session s(kCerts, "127.0.0.1:5000");
    s.SetFingerprint(kFp);
    mqttcodec::StreamDecoder d([&](const mqttcodec::FixedHeader& h) { return s.Admit(h); });
    ASSERT_EQ(d.Feed(mqttcodec::Bytes(level.connect.data(), level.connect.size())).status,
              mqttcodec::StreamDecoder::Status::kPacket);
    Actions first = s.Handle(d.TakeFrame());
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<Register>(first[0]));
    EXPECT_EQ(std::get<Register>(first[0]).clientId, "dev1");
    EXPECT_FALSE(s.connected());
    Actions answer = s.Registered();
    ASSERT_EQ(answer.size(), 1u);
    const std::string& bytes = std::get<Send>(answer[0]).bytes;
    EXPECT_EQ(Wire(bytes.begin(), bytes.end()), kConnackAccepted);
    EXPECT_TRUE(s.connected());
  }
}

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
  for (const auto& level : kLevels) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(level.name) + ": " + c.name);
      Session s(kCerts, "127.0.0.1:5000");
      s.SetFingerprint(kFp);
      const Outcome o = Drive(s, Cat({level.connect, c.in}));
      EXPECT_EQ(o.registered, std::vector<std::string>{"dev1"});
      EXPECT_EQ(o.sent, Cat({kConnackAccepted, c.sent}));
      EXPECT_EQ(o.forwards, c.forwards);
      EXPECT_EQ(o.closed, c.closed);
      // Decoding errors carry the codec's own detail after the fixed prefix.
      EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
      EXPECT_EQ(o.error.empty(), c.error.empty());
    }
  }
}

TEST(SessionTest, BeforeConnect) {
  struct {
    const char* name;
    Wire in;
    std::string error;
  } cases[] = {
      // Refused on the fixed header, before any body byte is stored.
      {"PINGREQ", {0xC0, 0x00}, "decoder: "},
      {"PUBLISH", {0x30, 0x03, 0x00, 0x01, 'x'}, "decoder: "},
      // The largest CONNECT its fields allow is 6 * 65537 + 4 bytes.
      {"CONNECT longer than its fields allow",
       {0x10, 0x8B, 0x80, 0x18},
       "decoder: "},  // 393,227 bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(kCerts, "127.0.0.1:5000");
    s.SetFingerprint(kFp);
    const Outcome o = Drive(s, c.in);
    EXPECT_TRUE(o.closed);
    EXPECT_TRUE(o.sent.empty());
    EXPECT_TRUE(o.forwards.empty());
    EXPECT_EQ(o.error.substr(0, c.error.size()), c.error);
  }
  // A whole packet handed over before CONNECT ends the connection unanswered.
  Session s(kCerts, "127.0.0.1:5000");
  const Actions a = s.Handle(mqttcodec::Frame{{mqttcodec::PacketType::kPingreq, 0, 0, 2}, {}});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<Close>(a[0]));
}

TEST(SessionTest, ConnectOfTheLargestAllowedSizeIsRead) {
  Session s(kCerts, "127.0.0.1:5000");
  const mqttcodec::Admission at =
      s.Admit(mqttcodec::FixedHeader{mqttcodec::PacketType::kConnect, 0, 6 * (2 + 65535) + 4, 4});
  EXPECT_TRUE(at.accept);
  EXPECT_EQ(at.limit, 6u * (2 + 65535) + 4);
}

}  // namespace
}  // namespace linkwarden::mqtt::protocol
