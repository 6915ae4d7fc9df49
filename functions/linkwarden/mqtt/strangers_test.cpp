#include "functions/linkwarden/mqtt/strangers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = Strangers::Clock;
using Progress = Strangers::Progress;
using Why = Strangers::Why;

// A connection as the set sees it. Expelling it makes it leave, as a
// connection's end does.
class Peer final : public Strangers::Member {
 public:
  explicit Peer(Strangers::Set& set) : set_(set) {}
  void Expel(Why why) override {
    expelled.push_back(why);
    set_.Leave(*this);
  }
  bool Heard() override { return heard; }

  std::vector<Why> expelled;
  bool heard = false;

 private:
  Strangers::Set& set_;
};

struct Room {
  explicit Room(size_t cap, Clock::duration deadline = 1h) : set(cap, deadline) {}
  // A member as far on as `progress`, each step in a round of its own:
  // listed with the certificate given, or one of its own; from the source
  // given, or one of its own.
  std::shared_ptr<Peer> Enter(Progress progress = Progress::kSilent,
                              Clock::time_point accepted = Clock::now(),
                              std::string certificate = {}, std::string source = {}) {
    auto p = std::make_shared<Peer>(set);
    if (source.empty()) source = "192.0.2." + std::to_string(peers.size());
    set.Enter(p, accepted, source);
    set.NewRound();
    if (progress >= Progress::kFirstFlight) Step(*p, Progress::kFirstFlight);
    if (progress >= Progress::kAnswered) Step(*p, Progress::kAnswered);
    if (progress == Progress::kUnlisted) set.Unlisted(*p);
    if (progress == Progress::kListed) {
      if (certificate.empty()) certificate = "own " + std::to_string(peers.size());
      set.Listed(*p, certificate);
    }
    peers.push_back(p);
    set.NewRound();
    return p;
  }
  // A step of its handshake, in a round of its own.
  void Step(Peer& p, Progress to) {
    set.Progressed(p, to);
    set.NewRound();
  }
  // The peers expelled so far, by their place in the order of entering.
  std::vector<size_t> Expelled() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < peers.size(); ++i)
      if (!peers[i]->expelled.empty()) out.push_back(i);
    return out;
  }

  Strangers::Set set;
  std::vector<std::shared_ptr<Peer>> peers;
};

constexpr auto S = Progress::kSilent;
constexpr auto F = Progress::kFirstFlight;
constexpr auto A = Progress::kAnswered;
constexpr auto U = Progress::kUnlisted;
constexpr auto L = Progress::kListed;

// A newcomer takes its loop one past the cap: an older member makes room by
// how far it has come, the oldest among equals: one whose certificate is
// not listed (it can never become a device), a silent one, one in its
// first flight, one answered. Listed ones do not count: many devices may share a certificate.
// The newcomer itself has had no time to send anything: it never goes.
TEST(Strangers, TheLeastPromisingMakesRoomOldestFirst) {
  struct Row {
    std::string what;
    std::vector<Progress> members;  // in the order they entered, the last one new
    std::vector<size_t> expelled;   // by that order
  };
  const Row rows[] = {
      {"all silent: the oldest", {S, S, S}, {0}},
      {"an unlisted certificate before a silent one", {S, U, S}, {1}},
      {"an unlisted certificate before a handshake", {A, U, A}, {1}},
      {"unlisted certificates: the oldest", {U, L, U}, {0}},
      {"a silent one before one in its first flight", {F, S, F}, {1}},
      {"a first flight before an answered one, however much older", {A, F, F}, {1}},
      {"the oldest silent one", {A, S, S}, {1}},
      {"answered ones: the oldest", {A, A, S}, {0}},
      {"not the newcomer, however little is known of it", {L, A, S, U}, {2}},
      {"all listed but the newcomer: nobody", {L, L, S}, {}},
      {"listed ones do not count", {L, L, A, L, U, S}, {4}},
  };
  for (const Row& row : rows) {
    // One unlisted member past the cap.
    Room room(
        std::count_if(row.members.begin(), row.members.end(), [](Progress p) { return p != L; }) -
        1);
    for (Progress p : row.members) room.Enter(p);
    room.set.MakeRoom(*room.peers.back());
    EXPECT_EQ(room.Expelled(), row.expelled) << row.what;
    for (size_t i : row.expelled)
      EXPECT_EQ(room.peers[i]->expelled, std::vector<Why>{Why::kCrowded}) << row.what;
    EXPECT_EQ(room.set.Count(), row.members.size() - row.expelled.size()) << row.what;
  }
}

// A certificate is known to be unlisted once the handshake has read it,
// before the handshake ends: from then on its member makes room first,
// whatever messages of that handshake are read after it.
TEST(Strangers, AnUnlistedCertificateTakesNoFurtherStep) {
  Room room(3);
  auto silent = room.Enter(S);
  auto device = room.Enter(A);
  auto stranger = room.Enter(A);
  room.set.Unlisted(*stranger);
  room.Step(*stranger, A);  // its key exchange, its signature
  room.Step(*device, A);
  room.set.MakeRoom(*room.Enter(S));
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{2});
  EXPECT_TRUE(silent->expelled.empty());
}

// A peer that trickles its ClientHello a byte at a time takes no step: a
// device that has answered the gateway's flight, and waits a while before
// its next (its own signature, a round trip), outlasts any number of
// them, however recently they sent a byte.
TEST(Strangers, TrickledBytesAreNoStep) {
  Room room(4);
  auto device = room.Enter(A);
  std::vector<std::shared_ptr<Peer>> tricklers;
  for (int i = 0; i < 3; ++i) tricklers.push_back(room.Enter(F));
  for (int round = 0; round < 20; ++round) {
    for (auto& t : tricklers) {
      if (t->expelled.empty()) room.Step(*t, F);
    }
    auto newcomer = room.Enter(F);
    room.set.MakeRoom(*newcomer);
    tricklers.push_back(newcomer);
  }
  EXPECT_TRUE(device->expelled.empty());
  EXPECT_EQ(room.set.Count(), 4u);
  // The tricklers went oldest first.
  for (size_t i = 0; i + 3 < tricklers.size(); ++i)
    EXPECT_EQ(tricklers[i]->expelled, std::vector<Why>{Why::kCrowded}) << i;
}

// Among those answered, the one whose last step is oldest goes: a peer
// that keeps up outlasts one that lags, however old. One whose bytes wait
// for the loop is not lagging: the loop owes it its next step.
TEST(Strangers, AmongTheAnsweredTheOneThatLagsGoes) {
  Room room(3);
  auto first = room.Enter(A);
  auto second = room.Enter(A);
  auto third = room.Enter(A);
  room.Step(*first, A);
  room.set.MakeRoom(*room.Enter(A));
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{1});
  third->heard = true;  // its next flight waits for the loop
  room.set.MakeRoom(*room.Enter(A));
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 1}));
  // When every one of them waits for the loop, the loop is behind: they
  // are further on than newcomers, which are held up to twice the cap, and
  // then go themselves.
  for (size_t i = 2; i < room.peers.size(); ++i) room.peers[i]->heard = true;
  for (int i = 0; i < 3; ++i) {
    auto newcomer = room.Enter(A);
    newcomer->heard = true;
    room.set.MakeRoom(*newcomer);
  }
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(room.set.Count(), 6u);
  auto late = room.Enter(A);
  room.set.MakeRoom(*late);
  EXPECT_EQ(late->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 1, 8}));
  // Nor is a descriptor taken from those that wait for the loop: the
  // newcomer waits for one instead.
  EXPECT_FALSE(room.set.ExpelOne());
  EXPECT_EQ(room.set.Count(), 6u);
}

// A member that took a step in the loop's current round (its ClientHello
// just answered) cannot have taken the next yet: it never makes room in
// that round, and the loop counts as behind, holding newcomers up to twice
// the cap.
TEST(Strangers, OneThatSteppedInThisRoundCannotHaveAnsweredYet) {
  Room room(2);
  auto older = room.Enter(A);
  older->heard = true;  // waits for the loop
  auto device = std::make_shared<Peer>(room.set);
  room.set.Enter(device, Clock::now());
  room.set.Progressed(*device, A);
  auto newcomer = std::make_shared<Peer>(room.set);
  room.set.Enter(newcomer, Clock::now());
  room.set.Progressed(*newcomer, F);
  room.set.MakeRoom(*newcomer);
  EXPECT_TRUE(device->expelled.empty());
  EXPECT_TRUE(older->expelled.empty());
  EXPECT_TRUE(newcomer->expelled.empty()) << "up to twice the cap";
  EXPECT_EQ(room.set.Count(), 3u);
  // A round later, those that have still not stepped on lag.
  room.set.NewRound();
  room.set.MakeRoom(*room.Enter(A));
  EXPECT_EQ(newcomer->expelled, std::vector<Why>{Why::kCrowded}) << "its first flight, first";
  EXPECT_EQ(device->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_TRUE(older->expelled.empty());
  EXPECT_EQ(room.set.Count(), 2u);
}

// Bytes that arrived since the loop last looked make a silent member one in
// its first flight: the next silent one goes instead.
TEST(Strangers, ASilentMemberThatWasSentBytesIsNoLongerSilent) {
  Room room(2);
  auto first = room.Enter();
  auto second = room.Enter();
  first->heard = true;
  room.set.MakeRoom(*room.Enter());
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{1});
  // It counts as in its first flight from now on: the newer silent one goes.
  first->heard = false;
  room.set.MakeRoom(*room.Enter());
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(first->expelled.empty());
}

// One source that holds more than its share (a quarter of the cap) of the
// members in a handshake makes room first, with the one of it that has
// come least far, before anyone else's older first flight; within its
// share, a source is ranked as anyone.
TEST(Strangers, ASourceOverItsShareMakesRoomFirst) {
  Room room(8);  // a source's share: 2
  auto device = room.Enter(A, Clock::now(), {}, "198.51.100.7");
  auto otherFirst = room.Enter(F, Clock::now(), {}, "198.51.100.8");
  std::vector<std::shared_ptr<Peer>> flood;
  for (int i = 0; i < 3; ++i) flood.push_back(room.Enter(A, Clock::now(), {}, "203.0.113.1"));
  // The flood's second answers again: its first now lags the most.
  room.Step(*flood[1], A);
  room.Enter(A, Clock::now(), {}, "198.51.100.20");
  room.Enter(A, Clock::now(), {}, "198.51.100.21");
  room.set.MakeRoom(*room.Enter(F, Clock::now(), {}, "198.51.100.9"));
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{}) << "eight fit";
  room.set.MakeRoom(*room.Enter(F, Clock::now(), {}, "198.51.100.10"));
  EXPECT_EQ(flood[0]->expelled, std::vector<Why>{Why::kCrowded}) << "the flood's laggard";
  EXPECT_TRUE(otherFirst->expelled.empty()) << "an older first flight, within its share";
  EXPECT_TRUE(device->expelled.empty());
  // Within its share again, the flood is ranked as anyone: a first flight
  // goes before any answered one.
  room.set.MakeRoom(*room.Enter(F, Clock::now(), {}, "198.51.100.11"));
  EXPECT_EQ(otherFirst->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_TRUE(flood[1]->expelled.empty());
  EXPECT_TRUE(flood[2]->expelled.empty());
  EXPECT_TRUE(device->expelled.empty());
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{1, 2}));
}

// One listed certificate holds at most the cap of waiting members: a newer
// one of it makes room, its oldest first. Members that have left or expired
// free their places.
TEST(Strangers, OneListedCertificateHoldsTheCapAtMost) {
  const auto t0 = Clock::now();
  Room room(2, 10s);
  auto a1 = room.Enter(L, t0, "a");
  auto b1 = room.Enter(L, t0, "b");
  auto a2 = room.Enter(L, t0 + 1s, "a");
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{}) << "two of a fit";
  auto a3 = room.Enter(L, t0 + 2s, "a");
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{0});
  EXPECT_EQ(a1->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_EQ(room.set.Count(), 3u);
  EXPECT_EQ(room.set.Counted(), 0u) << "listed ones do not count";
  EXPECT_EQ(room.set.Evictable(), 1u) << "a's second may give its descriptor";

  // One that left (its CONNECT accepted) makes room for the next.
  room.set.Leave(*a3);
  auto a4 = room.Enter(L, t0 + 3s, "a");
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{0});
  // Deadlines end listed members too, and free their places.
  room.set.ExpireDue(t0 + 11s);
  EXPECT_EQ(a2->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_EQ(b1->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_TRUE(a4->expelled.empty());
  EXPECT_EQ(room.set.Evictable(), 0u);
}

// A new connection that finds no descriptor free takes one in the order of
// MakeRoom: from an unlisted certificate first, then from a listed
// certificate that has more than one waiting (its oldest), before anyone
// unknown. Never from a certificate's only waiting connection.
TEST(Strangers, ADescriptorIsTakenInTheSameOrder) {
  Room room(8);
  auto answered = room.Enter(A);
  auto only = room.Enter(L, Clock::now(), "b");
  auto a1 = room.Enter(L, Clock::now(), "a");
  auto a2 = room.Enter(L, Clock::now(), "a");
  auto d = room.Enter(U);
  auto silent = room.Enter(S);
  EXPECT_EQ(room.set.Evictable(), 4u) << "all but the two certificates' newest";
  const std::vector<std::shared_ptr<Peer>> order = {d, a1, silent, answered};
  for (const auto& next : order) {
    EXPECT_TRUE(room.set.ExpelOne());
    EXPECT_EQ(next->expelled, std::vector<Why>{Why::kCrowded});
  }
  EXPECT_FALSE(room.set.ExpelOne());
  EXPECT_TRUE(only->expelled.empty());
  EXPECT_TRUE(a2->expelled.empty());
  EXPECT_EQ(room.set.Evictable(), 0u);
}

// Deadlines run from the accept, whatever a member's progress, and each
// member is expelled once: after that its moves and its leaving change
// nothing.
TEST(Strangers, DeadlinesEndMembersOfEveryProgressOnce) {
  const auto t0 = Clock::now();
  Room room(16, 10s);
  auto silent = room.Enter(S, t0);
  auto first = room.Enter(F, t0 + 1s);
  auto answered = room.Enter(A, t0 + 2s);
  auto listed = room.Enter(L, t0 + 2s);
  auto later = room.Enter(U, t0 + 3s);
  EXPECT_EQ(room.set.NextDeadline(), t0 + 10s);
  room.set.ExpireDue(t0 + 12s);
  for (const auto& p : {silent, first, answered, listed})
    EXPECT_EQ(p->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_TRUE(later->expelled.empty());
  EXPECT_EQ(room.set.NextDeadline(), t0 + 13s);

  room.set.Progressed(*silent, A);
  room.set.Listed(*silent, "listed");
  room.set.Leave(*silent);
  EXPECT_EQ(room.set.Count(), 1u);
  room.set.ExpireDue(t0 + 1h);
  EXPECT_EQ(silent->expelled.size(), 1u);
  EXPECT_EQ(later->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_EQ(room.set.Count(), 0u);
  EXPECT_EQ(room.set.NextDeadline(), std::nullopt);
}

TEST(Strangers, LargeConnectsShareOneBudget) {
  Strangers s({16, 1h, 1000});
  EXPECT_TRUE(s.Reserve(600));
  EXPECT_TRUE(s.Reserve(400));
  EXPECT_FALSE(s.Reserve(1));
  s.Release(400);
  EXPECT_FALSE(s.Reserve(401));
  EXPECT_TRUE(s.Reserve(400));
  s.Release(600);
  s.Release(400);
  EXPECT_TRUE(s.Reserve(1000));
}

TEST(Strangers, TheCapStaysWellBelowTheOpenFileLimit) {
  const std::pair<uint64_t, size_t> rows[] = {
      {10, 16}, {64, 16}, {256, 64}, {1024, 256}, {2048, 512}, {1 << 20, Strangers::kMaxCount}};
  for (const auto& [files, cap] : rows) EXPECT_EQ(Strangers::CapFor(files), cap) << files;
  // The loops share it.
  const std::pair<size_t, size_t> shares[] = {{1, 64}, {4, 16}, {3, 21}, {100, 1}};
  Strangers s({64, 1h, 0});
  for (const auto& [loops, share] : shares) EXPECT_EQ(s.LoopShare(loops), share) << loops;
}

}  // namespace
}  // namespace linkwarden::mqtt
