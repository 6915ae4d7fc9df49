#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "commons/files/fd.h"

// Test doubles shared by the tests of every layer: TCP on loopback, as a
// peer or a client written byte by byte would use it.
namespace commons::testkit {

// The descriptors it hands out are owned as everywhere else.
using commons::files::Fd;

// A loopback port on which nothing listens (bound once, then released).
uint16_t UnusedPort();

// A socket listening on a loopback port: the given one, or a free one when
// port is 0, which port then names. No descriptor when that fails.
Fd Listen(uint16_t& port);

// One connection of a listener, waiting at most `limit`; reads and writes on
// it give up after `limit` too.
Fd Accept(int listener, std::chrono::seconds limit);

// A connection to a loopback port, tried again until `limit` passes (the
// peer may be starting); reads and writes on it give up after `limit` too.
Fd Dial(uint16_t port, std::chrono::seconds limit);

// Two connected stream sockets.
std::pair<Fd, Fd> SocketPair();

// Reads and writes on fd give up after `limit`.
void SetTimeout(int fd, std::chrono::seconds limit);

// What a reader of bytes takes: read(2) on fd, tried again when interrupted.
std::function<long(void* buffer, size_t size)> SocketReader(int fd);

// Everything, or false once the peer is gone (no SIGPIPE).
bool WriteAll(int fd, std::span<const uint8_t> bytes);
bool WriteAll(int fd, std::string_view bytes);

// Everything the peer sends until it closes (or a read fails).
std::string ReadAll(int fd);

}  // namespace commons::testkit
