/*
 * Checks the socket helpers end to end. It covers a listener on a kernel-chosen port, a dial and
 * an accept with data moved by WriteAll and ReadAll, and a port that cannot be listened on twice.
 * It also covers an accept that times out, and a write to a departed socket-pair peer that fails
 * rather than raising SIGPIPE.
 */
#include "commons/testkit/sockets.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <thread>
#include <vector>

namespace commons::testkit {
namespace {

using namespace std::chrono_literals;

TEST(Sockets, ListenDialAcceptAndExchange) {
  uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  ASSERT_NE(port, 0);
  Fd client = Dial(port, 10s);
  ASSERT_TRUE(client);
  Fd server = Accept(listener.get(), 10s);
  ASSERT_TRUE(server);

  // Sent from another thread because the writes block once the socket buffers fill, until ReadAll
  // here drains them. The shutdown after the writes gives ReadAll its end of stream.
  const std::vector<uint8_t> bytes(100'000, 0x5a);  // more than one read takes
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(client.get(), bytes));
    EXPECT_TRUE(WriteAll(client.get(), std::string_view("end")));
    ::shutdown(client.get(), SHUT_WR);
  });
  const std::string got = ReadAll(server.get());
  writer.join();
  EXPECT_EQ(got, std::string(bytes.size(), 0x5a) + "end");
}

TEST(Sockets, APortInUseOrUnused) {
  uint16_t port = 0;
  Fd first = Listen(port);
  ASSERT_TRUE(first);
  uint16_t same = port;
  EXPECT_FALSE(Listen(same)) << "the port is taken";
  // A limit of 0s makes Dial try once and give up at once.
  EXPECT_FALSE(Dial(UnusedPort(), 0s)) << "nothing listens there";
}

TEST(Sockets, AcceptGivesUpAfterItsLimit) {
  uint16_t port = 0;
  Fd listener = Listen(port);
  ASSERT_TRUE(listener);
  // Nothing dials, so this waits about a second and then gets no descriptor.
  EXPECT_FALSE(Accept(listener.get(), 1s));
}

TEST(Sockets, PairReaderAndAWriteToAPeerThatLeft) {
  auto [a, b] = SocketPair();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WriteAll(a.get(), std::string_view("abc")));
  char buf[8] = {};
  EXPECT_EQ(SocketReader(b.get())(buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");

  b = Fd();
  // No SIGPIPE ends the test: the write fails.
  EXPECT_FALSE(WriteAll(a.get(), std::string(1 << 20, 'x')));
}

}  // namespace
}  // namespace commons::testkit
