/*
 * Tests CONNECT decoding at levels 3 and 4 against hand-built bytes. They check every field, a
 * byte-for-byte re-encode, tolerated trailing bytes, and the exact error code and text of each
 * refused layout. Other levels, such as an MQTT 5 CONNECT whose properties shift the fields, must
 * still decode and must survive an encode and a second decode. A last test runs a real client
 * process against a listening socket. It drives the session through CONNACK, a QoS 1 PUBLISH,
 * PUBACK and DISCONNECT, or through a refusal at level 5.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ostream>
#include <string>
#include <vector>

#include "commons/testkit/child.h"
#include "commons/testkit/sockets.h"
#include "libs/mqttcodec/mqttcodec.h"

namespace mqttcodec {
namespace {

using Wire = std::vector<uint8_t>;

// One parameter of the level tests: the protocol name written into the packet and its level byte.
struct Protocol {
  const char* name;
  uint8_t level;
};

// Lets test names and failure messages show a parameter by its protocol name.
std::ostream& operator<<(std::ostream& os, const Protocol& v) {
  return os << v.name;
}

// A CONNECT with the given flags byte and payload bytes after the keep-alive.
Wire ConnectBytes(const Protocol& p, uint8_t flags, const Wire& payload) {
  std::string name = p.name;
  // The protocol name goes first as a two-byte length with high byte 0, then its characters. The
  // names here are short, so the length fits the low byte.
  Wire body = {0x00, static_cast<uint8_t>(name.size())};
  for (char ch : name) body.push_back(static_cast<uint8_t>(ch));
  // Level, flags and the two-byte keep-alive follow the name in CONNECT's fixed order.
  for (uint8_t b : {p.level, flags, uint8_t{0x00}, uint8_t{0x1e}}) body.push_back(b);  // 30 s
  for (uint8_t b : payload) body.push_back(b);
  // 0x10 is the CONNECT first byte. The remaining length is written as one byte, which the
  // variable-length encoding allows only for bodies below 128 bytes. Every case here stays well
  // under that.
  Wire wire = {0x10, static_cast<uint8_t>(body.size())};
  for (uint8_t b : body) wire.push_back(b);
  return wire;
}

class ConnectAtLevel : public testing::TestWithParam<Protocol> {};

INSTANTIATE_TEST_SUITE_P(Levels, ConnectAtLevel,
                         testing::Values(Protocol{"MQIsdp", 3}, Protocol{"MQTT", 4}),
                         [](const auto& info) {
                           // Names the instances level3 and level4 instead of by index.
                           return "level" + std::to_string(info.param.level);
                         });

TEST_P(ConnectAtLevel, DecodesEveryField) {
  // 0xf6 sets every flag with will QoS 2 (bits 3-4 equal 2), so the payload must hold all five
  // fields in this order.
  Wire wire = ConnectBytes(GetParam(), 0xf6,  // username, password, will retain, will QoS 2, will,
                                              // clean session
                           {0x00, 0x03, 'd',  'e',  'v',       // client id
                            0x00, 0x02, 'l',  'w',             // will topic
                            0x00, 0x02, 0x00, 0xff,            // will message (binary)
                            0x00, 0x04, 'u',  's',  'e', 'r',  // username
                            0x00, 0x02, 0x01, 0x00});          // password (binary)
  PacketResult decoded = DecodePacket(wire);
  ASSERT_FALSE(decoded.error) << decoded.error.text;
  const auto& c = std::get<Connect>(decoded.packet);
  EXPECT_EQ(c.protocol_name, GetParam().name);
  EXPECT_EQ(c.protocol_level, GetParam().level);
  EXPECT_TRUE(c.clean_session && c.will_flag && c.will_retain && c.username_flag &&
              c.password_flag);
  EXPECT_EQ(c.will_qos, 2);
  EXPECT_EQ(c.keep_alive, 30);
  EXPECT_EQ(c.client_id, "dev");
  EXPECT_EQ(c.will_topic, "lw");
  EXPECT_EQ(Wire(c.will_message.begin(), c.will_message.end()), (Wire{0x00, 0xff}));
  EXPECT_EQ(c.username, "user");
  EXPECT_EQ(Wire(c.password.begin(), c.password.end()), (Wire{0x01, 0x00}));

  // The re-encoded record must reproduce the input byte for byte. This shows that field order and
  // the flags byte agree between the decoder and the encoder.
  Wire again;
  ASSERT_FALSE(Encode(c, again));
  EXPECT_EQ(again, wire);
}

// Bytes after the last field are left alone at every level.
TEST_P(ConnectAtLevel, ToleratesTrailingBytes) {
  // Flags 0x02 is clean session alone, so the payload is just the client id "c" and 0xde 0xad are
  // left over.
  Wire wire = ConnectBytes(GetParam(), 0x02, {0x00, 0x01, 'c', 0xde, 0xad});
  PacketResult decoded = DecodePacket(wire);
  ASSERT_FALSE(decoded.error) << decoded.error.text;
  EXPECT_EQ(std::get<Connect>(decoded.packet).client_id, "c");
  // The size still counts the trailing bytes: the packet ends where the remaining length says, not
  // after its last field.
  EXPECT_EQ(decoded.size, wire.size());
}

TEST_P(ConnectAtLevel, RejectsLayoutsThatDoNotFit) {
  struct Case {
    const char* name;
    uint8_t flags;
    Wire payload;
    Errc code;
    const char* text;
  };
  // Each case breaks one rule against the baseline flags 0x02 (clean session). 0x03 adds the
  // reserved bit. 0x1c is a will with QoS 3. 0x06 announces a will whose message is missing. 0x82
  // and 0xc2 announce a username and a password that do not fit. The expected text pins the exact
  // message, including the declared string length.
  const Case cases[] = {
      {"reserved flag",
       0x03,
       {0x00, 0x01, 'c'},
       Errc::kInvalidConnectFlags,
       "reserved CONNECT flag is set"},
      {"will qos 3",
       0x1c,
       {0x00, 0x01, 'c'},
       Errc::kInvalidConnectFlags,
       "invalid will QoS 3 in CONNECT"},
      {"will retain without will",
       0x20,
       {0x00, 0x01, 'c'},
       Errc::kInvalidConnectFlags,
       "will QoS or retain set without a will in CONNECT"},
      {"password without username",
       0x40,
       {0x00, 0x01, 'c', 0x00, 0x00},
       Errc::kInvalidConnectFlags,
       "password without a username in CONNECT"},
      {"client id past the end",
       0x02,
       {0x00, 0x09, 'c'},
       Errc::kRunsPastEnd,
       "string length 9 of the client id runs past the end of the CONNECT packet"},
      {"no client id",
       0x02,
       {},
       Errc::kRunsPastEnd,
       "client id runs past the end of the CONNECT packet"},
      {"will message missing",
       0x06,
       {0x00, 0x01, 'c', 0x00, 0x01, 't'},
       Errc::kRunsPastEnd,
       "will message runs past the end of the CONNECT packet"},
      {"username past the end",
       0x82,
       {0x00, 0x01, 'c', 0x00, 0x05, 'u'},
       Errc::kRunsPastEnd,
       "string length 5 of the username runs past the end of the CONNECT packet"},
      {"password past the end",
       0xc2,
       {0x00, 0x01, 'c', 0x00, 0x01, 'u', 0x00, 0x03},
       Errc::kRunsPastEnd,
       "string length 3 of the password runs past the end of the CONNECT packet"},
      {"client id not utf-8",
       0x02,
       {0x00, 0x01, 0x80},
       Errc::kInvalidUtf8,
       "client id in CONNECT is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    // Tags each failure with its case name, since all the cases share one test.
    SCOPED_TRACE(c.name);
    PacketResult decoded = DecodePacket(ConnectBytes(GetParam(), c.flags, c.payload));
    EXPECT_EQ(decoded.error.code, c.code);
    EXPECT_EQ(decoded.error.text, c.text);
  }
}

// An MQTT 5 CONNECT read with this layout: its properties sit where the client
// id is expected. It must still decode so that the server can answer it.
TEST(Connect, Mqtt5WithPropertiesStillDecodes) {
  // 0x1d counts the 29 bytes after the length byte: 10 from the name through the keep-alive, 6 of
  // properties, then 6, 3 and 4 for client id, username and password.
  Wire wire = {0x10, 0x1d,                                // CONNECT, 29 bytes
               0x00, 0x04, 'M',  'Q',  'T',  'T',  0x05,  // "MQTT", level 5
               0xc2,                                      // username, password, clean start
               0x00, 0x3c,                                // keep alive 60 s
               0x05, 0x11, 0x00, 0x00, 0x0e, 0x10,        // properties: session expiry 3600
               0x00, 0x04, 'd',  'e',  'v',  '1',         // client id
               0x00, 0x01, 'u',                           // username
               0x00, 0x02, 'p',  'w'};                    // password
  PacketResult decoded = DecodePacket(wire);
  ASSERT_FALSE(decoded.error) << decoded.error.text;
  EXPECT_EQ(decoded.size, wire.size());
  const auto& c = std::get<Connect>(decoded.packet);
  EXPECT_EQ(c.protocol_name, "MQTT");
  EXPECT_EQ(c.protocol_level, 5);
  EXPECT_EQ(c.keep_alive, 60);
  EXPECT_TRUE(c.username_flag && c.password_flag && c.clean_session);
  // 0x05 0x11 read as a string length runs past the end: the fields stay empty.
  EXPECT_EQ(c.client_id, "");
  EXPECT_EQ(c.username, "");
  EXPECT_TRUE(c.password.empty());
}

// At levels other than 3 and 4 the decoder keeps whatever fitted. Each case must decode, keep its
// level, and come back unchanged after an encode and a second decode.
TEST(Connect, OtherProtocolsDecodeLeniently) {
  struct Case {
    const char* name;
    Wire wire;
    uint8_t level;
  };
  // In the first case, the properties byte and the next zero read as an empty client id. Then 0x04
  // 'd' reads as a username length of 1124, which does not fit. The second passes because
  // CheckFlags allows a password alone at level 5. The third declares a 65535-byte client id in a
  // 12-byte body.
  const Case cases[] = {
      {"mqtt 5 without properties, with a username",
       {0x10, 0x14, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05,  // "MQTT", level 5
        0x82, 0x00, 0x0a,                                  // username, clean start; 10 s
        0x00,                                              // no properties
        0x00, 0x04, 'd',  'e',  'v', '1',                  // client id
        0x00, 0x01, 'u'},                                  // username
       5},
      {"mqtt 5 password without username",
       {0x10, 0x11, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05,  // "MQTT", level 5
        0x42, 0x00, 0x0a,                                  // password, clean start; 10 s
        0x00,                                              // no properties
        0x00, 0x00,                                        // empty client id
        0x00, 0x02, 'p', 'w'},                             // password
       5},
      {"unknown protocol",
       {0x10, 0x0c, 0x00, 0x04, 'X', 'Q', 'T', 'T', 0x09,  // "XQTT", level 9
        0x00, 0x00, 0x00,                                  // no flags, no keep alive
        0xff, 0xff},                                       // a client id that does not fit
       9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketResult decoded = DecodePacket(c.wire);
    ASSERT_FALSE(decoded.error) << decoded.error.text;
    const auto& connect = std::get<Connect>(decoded.packet);
    EXPECT_EQ(connect.protocol_level, c.level);
    // What was read encodes into a packet that decodes to the same record.
    Wire again;
    ASSERT_FALSE(Encode(connect, again));
    PacketResult redecoded = DecodePacket(again);
    ASSERT_FALSE(redecoded.error) << redecoded.error.text;
    // Compares whole records, so the fields the first decode left empty must come back empty
    // instead of shifting again.
    EXPECT_TRUE(redecoded.packet == decoded.packet);
  }
}

// A real client's CONNECT at each version, answered by this codec.
struct ClientCase {
  // The client's protocol-version argument; level and protocol_name are what its CONNECT must
  // carry.
  const char* version;
  uint8_t level;
  const char* protocol_name;
};

std::ostream& operator<<(std::ostream& os, const ClientCase& v) {
  return os << v.version;
}

class RealClient : public testing::TestWithParam<ClientCase> {};

INSTANTIATE_TEST_SUITE_P(Versions, RealClient,
                         testing::Values(ClientCase{"mqttv31", 3, "MQIsdp"},
                                         ClientCase{"mqttv311", 4, "MQTT"},
                                         ClientCase{"mqttv5", 5, "MQTT"}),
                         [](const auto& info) { return std::string(info.param.version); });

TEST_P(RealClient, ConnectDecodesAndTheSessionCompletes) {
  using namespace commons::testkit;
  using namespace std::chrono_literals;
  const ClientCase& v = GetParam();
  // Starts at 0 and is handed to Listen before the client gets it. The client is told the port
  // value that Listen leaves here.
  uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_GE(listener.get(), 0);
  // The client connects with id dev1, a username and password, keep-alive 30 and a QoS 1 will,
  // then sends one QoS 1 message. The expectations below each check one of these arguments.
  Child client({"mosquitto_pub",
                "-h",
                "127.0.0.1",
                "-p",
                std::to_string(port),
                "-V",
                v.version,
                "-i",
                "dev1",
                "-u",
                "user",
                "-P",
                "secret",
                "-k",
                "30",
                "-q",
                "1",
                "-t",
                "sensors/dev1/temp",
                "-m",
                "21.5",
                "--will-topic",
                "lw/dev1",
                "--will-payload",
                "gone",
                "--will-qos",
                "1"});
  ASSERT_TRUE(client.started());
  // Waits at most 10 seconds for the client to connect.
  Fd conn = Accept(listener.get(), 10s);
  ASSERT_GE(conn.get(), 0);
  ReadFunc read = SocketReader(conn.get());

  ReadResult first = ReadPacket(read, 4096);
  ASSERT_FALSE(first.error) << first.error.text;
  // ReadPacket only frames the bytes; DecodeBody then turns the frame's header and body into a
  // record.
  DecodeResult decoded = DecodeBody(first.frame.header, first.frame.body);
  ASSERT_FALSE(decoded.error) << decoded.error.text;
  const auto& c = std::get<Connect>(decoded.packet);
  EXPECT_EQ(c.protocol_name, v.protocol_name);
  EXPECT_EQ(c.protocol_level, v.level);
  EXPECT_EQ(c.keep_alive, 30);
  EXPECT_TRUE(c.username_flag && c.password_flag && c.will_flag);
  EXPECT_EQ(c.will_qos, 1);

  std::vector<uint8_t> out;
  // At level 5 the properties shift every field after the keep-alive, so only the header fields
  // are checked. The server answers with unacceptable protocol version and closes its write side.
  // The client must then exit with a failure.
  if (v.level == 5) {
    ASSERT_FALSE(Encode(Connack{.return_code = ConnackCode::kUnacceptableProtocolVersion}, out));
    ASSERT_TRUE(WriteAll(conn.get(), out));
    ::shutdown(conn.get(), SHUT_WR);
    EXPECT_NE(client.ExitCode(10s), 0);
    return;
  }
  EXPECT_EQ(c.client_id, "dev1");
  EXPECT_EQ(c.will_topic, "lw/dev1");
  EXPECT_EQ(AsText(c.will_message), "gone");
  EXPECT_EQ(c.username, "user");
  EXPECT_EQ(AsText(c.password), "secret");

  // Sends a default CONNACK. The client goes on to publish, so it takes this as acceptance.
  ASSERT_FALSE(Encode(Connack{}, out));
  ASSERT_TRUE(WriteAll(conn.get(), out));
  ReadResult second = ReadPacket(read, 4096);
  ASSERT_FALSE(second.error) << second.error.text;
  decoded = DecodeBody(second.frame.header, second.frame.body);
  ASSERT_FALSE(decoded.error) << decoded.error.text;
  // QoS 1 means the PUBLISH carries a packet id, which the PUBACK below must echo.
  const auto& p = std::get<Publish>(decoded.packet);
  EXPECT_EQ(p.topic, "sensors/dev1/temp");
  EXPECT_EQ(AsText(p.payload), "21.5");
  EXPECT_EQ(p.qos, 1);

  out.clear();
  ASSERT_FALSE(Encode(Puback{p.packet_id}, out));
  ASSERT_TRUE(WriteAll(conn.get(), out));
  ReadResult third = ReadPacket(read, 4096);
  ASSERT_FALSE(third.error) << third.error.text;
  // After its PUBACK the client sends DISCONNECT and must exit with status 0.
  EXPECT_EQ(third.frame.header.type, PacketType::kDisconnect);
  EXPECT_EQ(client.ExitCode(10s), 0);
}

}  // namespace
}  // namespace mqttcodec
