#pragma once

#include <cstdint>

// The two sides of a device connection, each one state with its legal moves
// here and nowhere else.
namespace linkwarden::mqtt {

// The reader's life, on the connection's loop thread.
enum class readerState : uint8_t {
  kNew,        // made; not yet started on its loop
  kHandshake,  // the TLS handshake is under way
  kReading,    // reads packets and hands them to the session rules
  // A step that may wait runs on a worker, and nothing is read meanwhile:
  kRegistering,     // an accepted CONNECT enters the tables (connection pool)
  kForwarding,      // PUBLISH packets go to the router (forwarding pool)
  kForwardingLast,  // as kForwarding, for the packets before the session's end
  // Ended, for good: the connection leaves the tables if it entered them,
  // then the job queue is closed.
  kEnded,
};

// The writer's life, on the loop thread (or on a thread that writes a
// packet at once, holding the connection's I/O lock).
enum class writerState : uint8_t {
  kWaiting,  // no TLS session yet: jobs wait in the queue
  kOpen,     // writes the job queue in order
  kFailed,   // a packet written at once failed: the loop ends the writer with its ERROR line
  kEnded,    // the connection is closed; nothing more is written
};

// A reader never ends while a worker step holds it: the step finishes first,
// then the reader resumes and may end (after its last forward it ends
// without reading on). So whoever runs the step may still use the
// connection, and the reader's exit runs once.
constexpr bool allowed(readerState from, readerState to) {
  switch (from) {
    case readerState::kNew:
      return to == readerState::kHandshake;
    case readerState::kHandshake:
      return to == readerState::kReading || to == readerState::kEnded;
    case readerState::kReading:
      return to == readerState::kRegistering || to == readerState::kForwarding ||
             to == readerState::kForwardingLast || to == readerState::kEnded;
    case readerState::kRegistering:
    case readerState::kForwarding:
      return to == readerState::kReading;
    case readerState::kForwardingLast:
      return to == readerState::kEnded;
    case readerState::kEnded:
      return false;
  }
  return false;
}

constexpr bool allowed(writerState from, writerState to) {
  switch (from) {
    case writerState::kWaiting:
      return to == writerState::kOpen || to == writerState::kEnded;
    case writerState::kOpen:
      return to == writerState::kFailed || to == writerState::kEnded;
    case writerState::kFailed:
      return to == writerState::kEnded;
    case writerState::kEnded:
      return false;
  }
  return false;
}

}  // namespace linkwarden::mqtt
