/*
 * Tests ReadPacket over a real socket pair: a slow writer, packets read one at a time, and each
 * failure kind with its exact text.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commons/testkit/sockets.h"
#include "libs/mqttcodec/mqttcodec.h"

namespace mqttcodec {
namespace {

using Wire = std::vector<uint8_t>;
using commons::testkit::Fd;

struct SocketPair {
  Fd reader, writer;
  SocketPair() {
    std::tie(reader, writer) = commons::testkit::SocketPair();
    EXPECT_TRUE(reader && writer);
    // The timeout on the reader bounds how long a read waits if the peer stops writing.
    commons::testkit::SetTimeout(reader.get(), std::chrono::seconds(10));
  }
};

// Writes in small pieces with pauses, as a slow peer would.
void Trickle(int fd, const Wire& wire, size_t piece) {
  // Each piece is written whole, then a short pause lets the reader see partial data.
  for (size_t at = 0; at < wire.size(); at += piece) {
    Wire part(wire.begin() + at, wire.begin() + std::min(wire.size(), at + piece));
    ASSERT_TRUE(commons::testkit::WriteAll(fd, part));
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

TEST(ReadPacket, ReadsOnePacketAtATimeAndNothingMore) {
  // A 20000-byte payload needs several reads and grows the body past its first 4096-byte chunk.
  std::string payload(20'000, 'p');
  Wire wire;
  ASSERT_FALSE(
      Encode(Publish{.qos = 1, .topic = "a/b", .packet_id = 5, .payload = AsBytes(payload)}, wire));
  ASSERT_FALSE(Encode(Pingresp{}, wire));
  SocketPair pair;
  std::thread peer([&] {
    // Pieces of 997 bytes split the packets at arbitrary points, and shutting down the write side
    // lets the third ReadPacket see the end of the stream.
    Trickle(pair.writer.get(), wire, 997);
    ::shutdown(pair.writer.get(), SHUT_WR);
  });
  ReadFunc read = commons::testkit::SocketReader(pair.reader.get());

  // The PUBLISH body is 20007 bytes (topic 5, packet id 2, payload 20000), which is under the
  // 65536 limit.
  ReadResult first = ReadPacket(read, 65536);
  ASSERT_FALSE(first.error) << first.error.text;
  DecodeResult decoded = DecodeBody(first.frame.header, first.frame.body);
  ASSERT_FALSE(decoded.error) << decoded.error.text;
  EXPECT_EQ(std::get<Publish>(decoded.packet).packet_id, 5);
  EXPECT_EQ(AsText(std::get<Publish>(decoded.packet).payload), payload);

  ReadResult second = ReadPacket(read, 65536);
  ASSERT_FALSE(second.error) << second.error.text;
  EXPECT_EQ(second.frame.header.type, PacketType::kPingresp);

  // Nothing follows the PINGRESP, so the close comes between packets and is reported as kClosed.
  ReadResult end = ReadPacket(read, 65536);
  EXPECT_EQ(end.error.code, Errc::kClosed);
  EXPECT_EQ(end.error.text, "connection closed");
  peer.join();
}

TEST(ReadPacket, Failures) {
  struct Case {
    const char* name;
    Wire wire;
    uint32_t limit;
    Errc code;
    const char* text;
  };
  // 0xff 0x7f declares 16383 bytes and is refused from the header. 0x05 followed by only two body
  // bytes, and 0x80 with no next byte, both close mid-packet. The fourth continuation bit fails
  // before the fifth byte is used.
  const Case cases[] = {
      {"over the limit",
       {0x30, 0xff, 0x7f},
       1000,
       Errc::kTooLarge,
       "PUBLISH of 16383 bytes is over the limit of 1000"},
      {"closed in the body",
       {0x30, 0x05, 0x00, 0x01},
       1000,
       Errc::kTruncated,
       "connection closed in the middle of a packet"},
      {"closed in the header",
       {0x30, 0x80},
       1000,
       Errc::kTruncated,
       "connection closed in the middle of a packet"},
      {"reserved type", {0xf0, 0x00}, 1000, Errc::kReservedType, "reserved packet type 15"},
      {"five length bytes",
       {0x30, 0x80, 0x80, 0x80, 0x80, 0x01},
       1000,
       Errc::kMalformedRemainingLength,
       "malformed remaining length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    ASSERT_TRUE(commons::testkit::WriteAll(pair.writer.get(), c.wire));
    ::shutdown(pair.writer.get(), SHUT_WR);
    ReadResult result = ReadPacket(commons::testkit::SocketReader(pair.reader.get()), c.limit);
    EXPECT_EQ(result.error.code, c.code);
    EXPECT_EQ(result.error.text, c.text);
  }
}

TEST(ReadPacket, ReportsAFailingRead) {
  // A negative return from the read function maps to kReadFailed.
  ReadResult result = ReadPacket([](void*, size_t) -> long { return -1; }, 100);
  EXPECT_EQ(result.error.code, Errc::kReadFailed);
}

}  // namespace
}  // namespace mqttcodec
