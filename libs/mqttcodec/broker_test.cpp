/*
 * Runs the codec against a real mosquitto broker started for each test, once for protocol level 3
 * ("MQIsdp") and once for level 4 ("MQTT"). Broker writes a config for an unused loopback port and
 * launches the process. Session dials the broker, encodes packets onto the socket and reads
 * replies back through ReadPacket and DecodeBody. The single test walks a whole client session in
 * order: connect, subscribe, a QoS 2 and a QoS 1 round trip, ping, unsubscribe and disconnect.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "commons/testkit/child.h"
#include "commons/testkit/sockets.h"
#include "commons/testkit/temp_dir.h"
#include "libs/mqttcodec/mqttcodec.h"

namespace mqttcodec {
namespace {

using namespace std::chrono_literals;
using commons::testkit::Child;
using commons::testkit::Fd;

// A mosquitto broker of its own on a free loopback port.
class Broker {
 public:
  // The port is picked first so the config can name it. Anonymous access lets the test connect
  // without credentials, and persistence is turned off.
  Broker() : port_(commons::testkit::UnusedPort()) {
    std::string conf = dir_ + "/mosquitto.conf";
    std::ofstream(conf) << "listener " << port_ << " 127.0.0.1\n"
                        << "allow_anonymous true\npersistence false\n";
    // Launches mosquitto with the config file just written.
    broker_ = std::make_unique<Child>(std::vector<std::string>{"mosquitto", "-c", conf});
  }
  // Releases the Child before the temporary directory that holds its config.
  ~Broker() { broker_.reset(); }
  uint16_t port() const { return port_; }

 private:
  // tmp_ is declared before dir_, and members initialise in declaration order, so dir_ reads the
  // path of a directory that already exists.
  commons::testkit::TempDir tmp_{"mqttcodec-broker"};
  const std::string dir_ = tmp_.path().string();
  uint16_t port_ = 0;
  std::unique_ptr<Child> broker_;
};

// One client connection; decoded records stay valid as long as it lives.
class Session {
 public:
  // Dial gets a 10 s allowance. connected() treats a negative descriptor as a failed dial.
  explicit Session(uint16_t port)
      : fd_(commons::testkit::Dial(port, 10s)), read_(commons::testkit::SocketReader(fd_.get())) {}
  bool connected() const { return fd_.get() >= 0; }

  void Send(const Packet& packet) {
    std::vector<uint8_t> out;
    // An ASSERT inside a void helper returns only from Send, not from the test.
    ASSERT_FALSE(Encode(packet, out));
    ASSERT_TRUE(commons::testkit::WriteAll(fd_.get(), out));
  }

  // The next packet, or an error.
  DecodeResult Next() {
    // 65536 is passed as ReadPacket's limit.
    ReadResult r = ReadPacket(read_, 65536);
    if (r.error) return {{}, r.error};
    // Decoded packets refer to bytes in their frame. A deque does not move existing elements on
    // push_back, so records returned earlier stay valid.
    frames_.push_back(std::move(r.frame));
    return DecodeBody(frames_.back().header, frames_.back().body);
  }

 private:
  Fd fd_;
  ReadFunc read_;
  std::deque<Frame> frames_;
};

struct Version {
  const char* name;
  uint8_t level;
};

std::ostream& operator<<(std::ostream& os, const Version& v) {
  return os << v.name;
}

class AgainstBroker : public testing::TestWithParam<Version> {};

// The name generator makes the test names "level3" and "level4".
INSTANTIATE_TEST_SUITE_P(Levels, AgainstBroker,
                         testing::Values(Version{"MQIsdp", 3}, Version{"MQTT", 4}),
                         [](const auto& info) {
                           return "level" + std::to_string(info.param.level);
                         });

// Every packet type a client sends or receives, exchanged with a real broker.
TEST_P(AgainstBroker, FullSession) {
  Broker broker;
  Session s(broker.port());
  ASSERT_TRUE(s.connected());
  // The client id differs per level.
  const std::string id = "codec-" + std::to_string(GetParam().level);
  s.Send(Connect{.protocol_name = GetParam().name,
                 .protocol_level = GetParam().level,
                 .clean_session = true,
                 .keep_alive = 10,
                 .client_id = id});
  DecodeResult r = s.Next();
  ASSERT_FALSE(r.error) << r.error.text;
  // An accepted CONNACK without session present, matching the clean session that was asked for.
  EXPECT_TRUE(r.packet == Packet(Connack{}));

  s.Send(Subscribe{.packet_id = 1, .topics = {{"lw/codec/#", 2}}});
  r = s.Next();
  ASSERT_FALSE(r.error) << r.error.text;
  // The broker grants the requested QoS 2.
  EXPECT_TRUE(r.packet == Packet(Suback{.packet_id = 1, .return_codes = {2}}));

  // QoS 2 both ways: our PUBLISH is acknowledged and comes back to us.
  s.Send(Publish{.qos = 2, .topic = "lw/codec/a", .packet_id = 7, .payload = AsBytes("hello")});
  // The broker's PUBREC and PUBCOMP for our message may interleave with its delivery of the same
  // message back to us. The loop answers whichever packet arrives and stops when both flows are
  // done, reading at most 8 packets.
  bool completed = false, delivered = false;
  for (int i = 0; i < 8 && !(completed && delivered); ++i) {
    r = s.Next();
    ASSERT_FALSE(r.error) << r.error.text;
    if (auto* rec = std::get_if<Pubrec>(&r.packet)) {
      EXPECT_EQ(rec->packet_id, 7);
      s.Send(Pubrel{7});
    } else if (auto* comp = std::get_if<Pubcomp>(&r.packet)) {
      EXPECT_EQ(comp->packet_id, 7);
      completed = true;
    } else if (auto* pub = std::get_if<Publish>(&r.packet)) {
      EXPECT_EQ(pub->qos, 2);
      EXPECT_EQ(pub->topic, "lw/codec/a");
      EXPECT_EQ(AsText(pub->payload), "hello");
      // Receiver side of QoS 2: our PUBREC draws the broker's PUBREL, which we answer with
      // PUBCOMP.
      s.Send(Pubrec{pub->packet_id});
    } else if (auto* rel = std::get_if<Pubrel>(&r.packet)) {
      s.Send(Pubcomp{rel->packet_id});
      delivered = true;
    } else {
      ADD_FAILURE() << "unexpected " << TypeName(TypeOf(r.packet));
    }
  }
  EXPECT_TRUE(completed && delivered);

  // QoS 1: the broker acknowledges our PUBLISH and delivers it back, and we acknowledge that
  // delivery. Other packets are ignored here, within 4 reads.
  s.Send(Publish{.qos = 1, .topic = "lw/codec/b", .packet_id = 8, .payload = AsBytes("q1")});
  bool acked = false, received = false;
  for (int i = 0; i < 4 && !(acked && received); ++i) {
    r = s.Next();
    ASSERT_FALSE(r.error) << r.error.text;
    if (auto* ack = std::get_if<Puback>(&r.packet)) {
      EXPECT_EQ(ack->packet_id, 8);
      acked = true;
    } else if (auto* pub = std::get_if<Publish>(&r.packet)) {
      EXPECT_EQ(AsText(pub->payload), "q1");
      s.Send(Puback{pub->packet_id});
      received = true;
    }
  }
  EXPECT_TRUE(acked && received);

  s.Send(Pingreq{});
  r = s.Next();
  ASSERT_FALSE(r.error) << r.error.text;
  EXPECT_TRUE(r.packet == Packet(Pingresp{}));

  s.Send(Unsubscribe{.packet_id = 9, .filters = {"lw/codec/#"}});
  r = s.Next();
  ASSERT_FALSE(r.error) << r.error.text;
  EXPECT_TRUE(r.packet == Packet(Unsuback{9}));

  s.Send(Disconnect{});
  r = s.Next();
  // After DISCONNECT the broker closes the connection, so the next read reports kClosed instead of
  // a packet.
  EXPECT_EQ(r.error.code, Errc::kClosed);
}

}  // namespace
}  // namespace mqttcodec
