/*
 * Checks the two state machines of conn_state.h through allowed() alone. Each recorded life is
 * walked move by move from the state a connection starts in. A search over every pair of states
 * then checks the rules those lives rely on: every state can be reached, every state leads to the
 * end, and nothing moves out of the end.
 */
#include "functions/linkwarden/mqtt/conn_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using R = readerState;
using W = writerState;

// Every enumerator must appear here. A state left out is never tried, either as a from or as a to,
// and the reachability size check below is measured against these lists, so an omission would pass
// unnoticed.
const std::vector<readerState> kReaderStates = {R::kNew,         R::kHandshake,  R::kReading,
                                                R::kRegistering, R::kForwarding, R::kForwardingLast,
                                                R::kEnded};
const std::vector<writerState> kWriterStates = {W::kWaiting, W::kOpen, W::kFailed, W::kEnded};

// The moves a connection makes, in order, on each of the ways it goes.
template <class State>
struct Life {
  std::string name;
  std::vector<State> moves;
};

// A life's moves omit its first state. The walk starts implicitly from kNew for readers and from
// kWaiting for writers, so the first entry is already a move.
const Life<readerState> kReaderLives[] = {
    {"the handshake fails, or the stranger is expelled during it", {R::kHandshake, R::kEnded}},
    {"a refused CONNECT, a packet before CONNECT, or the peer goes",
     {R::kHandshake, R::kReading, R::kEnded}},
    {"registers, is answered, forwards twice, ends on a DISCONNECT",
     {R::kHandshake, R::kReading, R::kRegistering, R::kReading, R::kForwarding, R::kReading,
      R::kForwarding, R::kReading, R::kEnded}},
    {"forwards what arrived before a packet that ends the session",
     {R::kHandshake, R::kReading, R::kRegistering, R::kReading, R::kForwardingLast, R::kEnded}},
    {"the peer goes during the registration: resumes, then ends",
     {R::kHandshake, R::kReading, R::kRegistering, R::kReading, R::kEnded}},
};

const Life<writerState> kWriterLives[] = {
    {"the reader ends before a TLS session", {W::kEnded}},
    {"writes, then closes", {W::kOpen, W::kEnded}},
    {"a packet written at once fails; the loop ends the writer", {W::kOpen, W::kFailed, W::kEnded}},
};

template <class State>
void ExpectLivesAllowed(State first, const Life<State>* begin, const Life<State>* end) {
  // from carries each life's last accepted state forward. The failure message names the life and
  // the index of the refused move.
  for (const Life<State>* life = begin; life != end; ++life) {
    State from = first;
    for (size_t i = 0; i < life->moves.size(); ++i) {
      EXPECT_TRUE(allowed(from, life->moves[i])) << life->name << ": move " << i;
      from = life->moves[i];
    }
  }
}

// The states reachable from start through allowed moves.
template <class State>
std::set<State> Reachable(State start, const std::vector<State>& all) {
  std::set<State> seen = {start};
  std::vector<State> todo = {start};
  while (!todo.empty()) {
    const State from = todo.back();
    todo.pop_back();
    for (State to : all) {
      // insert().second is true only the first time a state is seen, so each state is pushed once.
      // The search therefore ends even though kReading and kRegistering lead back to each other.
      if (allowed(from, to) && seen.insert(to).second) todo.push_back(to);
    }
  }
  return seen;
}

TEST(ConnStateTest, EveryWayAConnectionGoesIsAllowed) {
  ExpectLivesAllowed(R::kNew, std::begin(kReaderLives), std::end(kReaderLives));
  ExpectLivesAllowed(W::kWaiting, std::begin(kWriterLives), std::end(kWriterLives));
}

// What the lives rely on, over every pair of states: the connection never
// gets stuck, nothing comes back once ended, a reader held by a worker step
// never ends under it, and one step runs at a time.
TEST(ConnStateTest, TheRulesTheConnectionReliesOn) {
  // The set holds the start itself, so equality with the list's size (7 reader states, 4 writer
  // states) means no state is unreachable.
  EXPECT_EQ(Reachable(R::kNew, kReaderStates).size(), kReaderStates.size());
  EXPECT_EQ(Reachable(W::kWaiting, kWriterStates).size(), kWriterStates.size());
  for (readerState from : kReaderStates) {
    SCOPED_TRACE(static_cast<int>(from));
    // Searching from kEnded yields {kEnded}, which passes trivially. For every other state this
    // proves some path ends.
    EXPECT_TRUE(Reachable(from, kReaderStates).contains(R::kEnded)) << "a dead end";
    for (readerState to : kReaderStates) {
      if (!allowed(from, to)) continue;
      SCOPED_TRACE(static_cast<int>(to));
      EXPECT_NE(from, R::kEnded) << "the reader's exit runs once";
      EXPECT_NE(from, to);
      EXPECT_NE(to, R::kNew);
      EXPECT_TRUE(to != R::kHandshake || from == R::kNew) << "one handshake";
      // The three worker steps all share one rule: they start only from kReading. So no step can
      // start while another holds the reader.
      const bool step = to == R::kRegistering || to == R::kForwarding || to == R::kForwardingLast;
      EXPECT_TRUE(!step || from == R::kReading) << "a step starts from reading, one at a time";
      if (from == R::kRegistering || from == R::kForwarding) {
        EXPECT_EQ(to, R::kReading) << "a held reader resumes before it may end";
      }
      if (from == R::kForwardingLast) {
        EXPECT_EQ(to, R::kEnded) << "nothing is read after the last forward";
      }
    }
  }
  for (writerState from : kWriterStates) {
    SCOPED_TRACE(static_cast<int>(from));
    EXPECT_TRUE(Reachable(from, kWriterStates).contains(W::kEnded)) << "a dead end";
    for (writerState to : kWriterStates) {
      if (!allowed(from, to)) continue;
      EXPECT_NE(from, W::kEnded) << "the connection is closed once";
      EXPECT_NE(from, to);
      EXPECT_NE(to, W::kWaiting);
      EXPECT_TRUE(to != W::kFailed || from == W::kOpen) << "only an open writer writes at once";
    }
  }
}

}  // namespace
}  // namespace linkwarden::mqtt
