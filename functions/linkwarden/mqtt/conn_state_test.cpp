#include "functions/linkwarden/mqtt/conn_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace linkwarden::mqtt {
namespace {

// Walks a life from its first state; the index of the first move refused,
// or -1 when every move is legal.
template <class State>
int FirstRefused(State from, const std::vector<State>& moves) {
  for (size_t i = 0; i < moves.size(); ++i) {
    if (!allowed(from, moves[i])) return static_cast<int>(i);
    from = moves[i];
  }
  return -1;
}

TEST(ConnStateTest, ReaderLives) {
  using enum readerState;
  struct {
    std::string name;
    std::vector<readerState> moves;
    int refused;
  } cases[] = {
      {"handshake fails", {kHandshake, kEnded}, -1},
      {"connects, forwards, is closed",
       {kHandshake, kReading, kRegistering, kReading, kForwarding, kReading, kForwarding, kReading,
        kEnded},
       -1},
      {"reads before its start", {kReading}, 0},
      {"ends before its start", {kEnded}, 0},
      {"ends while a registration holds it", {kHandshake, kReading, kRegistering, kEnded}, 3},
      {"ends while a forward holds it", {kHandshake, kReading, kForwarding, kEnded}, 3},
      {"a second step before the first is done",
       {kHandshake, kReading, kForwarding, kRegistering},
       3},
      {"a step before the handshake is done", {kHandshake, kForwarding}, 1},
      {"a second handshake", {kHandshake, kReading, kHandshake}, 2},
      {"reads again after its end", {kHandshake, kReading, kEnded, kReading}, 3},
      {"ends twice", {kHandshake, kEnded, kEnded}, 2},
      {"forwards, then forwards what came before its end, and ends",
       {kHandshake, kReading, kForwarding, kReading, kForwardingLast, kEnded},
       -1},
      {"reads again after its last forward", {kHandshake, kReading, kForwardingLast, kReading}, 3},
      {"a step after its last forward", {kHandshake, kReading, kForwardingLast, kForwarding}, 3},
      {"a last forward before the handshake is done", {kHandshake, kForwardingLast}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstRefused(kNew, c.moves), c.refused) << c.name;
}

TEST(ConnStateTest, WriterLives) {
  using enum writerState;
  struct {
    std::string name;
    std::vector<writerState> moves;
    int refused;
  } cases[] = {
      {"writes, then closes", {kOpen, kEnded}, -1},
      {"closed before a TLS session", {kEnded}, -1},
      {"opens again after the close", {kOpen, kEnded, kOpen}, 2},
      {"ends twice", {kEnded, kEnded}, 1},
      {"waits again once open", {kOpen, kWaiting}, 1},
      {"a write at once fails, then the loop closes", {kOpen, kFailed, kEnded}, -1},
      {"fails before a TLS session", {kFailed}, 0},
      {"writes again after a failure", {kOpen, kFailed, kOpen}, 2},
      {"fails once closed", {kOpen, kEnded, kFailed}, 2},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstRefused(kWaiting, c.moves), c.refused) << c.name;
}

}  // namespace
}  // namespace linkwarden::mqtt
