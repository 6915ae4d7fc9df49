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
  // A listed one with the certificate given, or one of its own.
  std::shared_ptr<Peer> Enter(Progress progress = Progress::kSilent,
                              Clock::time_point accepted = Clock::now(),
                              std::string certificate = {}) {
    auto p = std::make_shared<Peer>(set);
    set.Enter(p, accepted);
    if (progress == Progress::kListed) {
      if (certificate.empty()) certificate = "own " + std::to_string(peers.size());
      set.Listed(*p, certificate);
    } else if (progress == Progress::kHandshake) {
      set.HeardFrom(*p);
    } else if (progress == Progress::kHandshaken) {
      set.HeardFrom(*p);
      set.Unlisted(*p);
    }
    peers.push_back(p);
    // Each in a round of its own, unless a test says otherwise.
    set.NewRound();
    return p;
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

// A newcomer takes its loop one past the cap: an older member makes room by
// what is known of it, the oldest among equals: one whose certificate is not
// listed (it can never become a device), then a silent one, then one in its
// handshake; never a listed one (listed ones do not count). The newcomer
// itself has had no time to send anything: it never goes.
TEST(Strangers, TheLeastPromisingMakesRoomOldestFirst) {
  constexpr auto S = Progress::kSilent;
  constexpr auto H = Progress::kHandshake;
  constexpr auto D = Progress::kHandshaken;
  constexpr auto L = Progress::kListed;
  struct Row {
    std::string what;
    std::vector<Progress> members;  // in the order they entered, the last one new
    std::vector<size_t> expelled;   // by that order
  };
  const Row rows[] = {
      {"all silent: the oldest", {S, S, S}, {0}},
      {"an unlisted certificate before a silent one", {S, D, S}, {1}},
      {"an unlisted certificate before a handshake", {H, D, H}, {1}},
      {"unlisted certificates: the oldest", {D, L, D}, {0}},
      {"a silent one before one in its handshake", {H, S, H}, {1}},
      {"the oldest silent one", {H, S, S}, {1}},
      {"in their handshakes: the oldest", {H, H, S}, {0}},
      {"not the newcomer, however little is known of it", {L, H, S, D}, {2}},
      {"all listed but the newcomer: nobody", {L, L, S}, {}},
      {"listed ones do not count", {L, L, H, L, D, S}, {4}},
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

// One listed certificate holds at most the cap of waiting members: a newer
// one of it makes room, its oldest first, and nobody else's (the unlisted
// count apart, other certificates keep theirs). Members that have left or
// expired free their places.
TEST(Strangers, OneListedCertificateHoldsTheCapAtMost) {
  const auto t0 = Clock::now();
  Room room(2, 10s);
  auto a1 = room.Enter(Progress::kListed, t0, "a");
  auto b1 = room.Enter(Progress::kListed, t0, "b");
  auto d = room.Enter(Progress::kHandshaken, t0);
  auto a2 = room.Enter(Progress::kListed, t0 + 1s, "a");
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{}) << "two of a fit";
  auto a3 = room.Enter(Progress::kListed, t0 + 2s, "a");
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{0});
  EXPECT_EQ(a1->expelled, std::vector<Why>{Why::kCrowded});
  auto a4 = room.Enter(Progress::kListed, t0 + 3s, "a");
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 3}));
  EXPECT_EQ(room.set.Count(), 4u);
  EXPECT_EQ(room.set.Unlisted(), 1u) << "listed members do not count toward the cap";
  EXPECT_EQ(room.set.Evictable(), 2u) << "d, and a's second may give its descriptor";

  // One that left (its CONNECT accepted) makes room for the next.
  room.set.Leave(*a3);
  auto a5 = room.Enter(Progress::kListed, t0 + 4s, "a");
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 3}));
  EXPECT_TRUE(d->expelled.empty()) << "d counts among the unlisted only";
  // Deadlines end listed members too, and free their places.
  room.set.ExpireDue(t0 + 13s);
  EXPECT_EQ(a4->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_EQ(b1->expelled, std::vector<Why>{Why::kTimedOut});
  auto a6 = room.Enter(Progress::kListed, t0 + 5s, "a");
  EXPECT_TRUE(a5->expelled.empty());
  EXPECT_TRUE(a6->expelled.empty());
  auto a7 = room.Enter(Progress::kListed, t0 + 6s, "a");
  EXPECT_EQ(a5->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_TRUE(a6->expelled.empty());
  EXPECT_TRUE(a7->expelled.empty());
}

// A new connection that finds no descriptor free takes one from an unlisted
// certificate first, then from a listed certificate that has more than one
// waiting (its oldest), before anyone unknown: a device waits on one
// connection at a time. Never from a certificate's only waiting connection,
// and none of them counts toward the cap when a newcomer needs room.
TEST(Strangers, ACertificatesFurtherConnectionsGiveTheirDescriptorsFirst) {
  Room room(3);
  auto handshake = room.Enter(Progress::kHandshake);
  auto only = room.Enter(Progress::kListed, Clock::now(), "b");
  auto a1 = room.Enter(Progress::kListed, Clock::now(), "a");
  auto a2 = room.Enter(Progress::kListed, Clock::now(), "a");
  auto d = room.Enter(Progress::kHandshaken);
  EXPECT_EQ(room.set.Unlisted(), 2u);
  EXPECT_EQ(room.set.Evictable(), 3u) << "the handshake, d, and a's second";
  room.set.MakeRoom(*room.Enter());
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{}) << "three unlisted fit the cap";
  room.set.MakeRoom(*room.Enter());
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{4}) << "d makes room; a's do not";
  EXPECT_TRUE(room.set.ExpelOne());
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{2, 4})) << "a's oldest gives its descriptor";
  EXPECT_TRUE(room.set.ExpelOne());
  EXPECT_TRUE(room.set.ExpelOne());
  EXPECT_TRUE(room.set.ExpelOne());
  EXPECT_EQ(handshake->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_FALSE(room.set.ExpelOne());
  EXPECT_TRUE(only->expelled.empty());
  EXPECT_TRUE(a2->expelled.empty());
}

// Among those in their handshake, the one heard from least recently goes:
// a peer that keeps up outlasts one that lags, however old. One whose bytes
// wait for the loop is not lagging: it counts as heard now.
TEST(Strangers, InTheirHandshakesTheLeastRecentlyHeardGoes) {
  Room room(3);
  auto first = room.Enter(Progress::kHandshake);
  auto second = room.Enter(Progress::kHandshake);
  auto third = room.Enter(Progress::kHandshake);
  room.set.HeardFrom(*first);
  room.set.MakeRoom(*room.Enter(Progress::kHandshake));
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{1});
  third->heard = true;  // its next flight waits for the loop
  room.set.MakeRoom(*room.Enter(Progress::kHandshake));
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 1}));
  // When every one of them waits for the loop, the loop is behind: they
  // are further on than newcomers, which are held up to twice the cap, and
  // then go themselves.
  for (size_t i = 2; i < room.peers.size(); ++i) room.peers[i]->heard = true;
  for (int i = 0; i < 3; ++i) {
    auto newcomer = room.Enter(Progress::kHandshake);
    newcomer->heard = true;
    room.set.MakeRoom(*newcomer);
  }
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(room.set.Count(), 6u);
  auto late = room.Enter(Progress::kHandshake);
  room.set.MakeRoom(*late);
  EXPECT_EQ(late->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{0, 1, 8}));
  // Nor is a descriptor taken from those that wait for the loop: the
  // newcomer waits for one instead.
  EXPECT_FALSE(room.set.ExpelOne());
  EXPECT_EQ(room.set.Count(), 6u);
}

// A member heard from in the loop's current round (its server flight just
// sent) cannot have answered yet: it never makes room in that round, and
// the loop counts as behind, holding newcomers up to twice the cap.
TEST(Strangers, OneHeardInThisRoundCannotHaveAnsweredYet) {
  Room room(2);
  auto older = room.Enter(Progress::kHandshake);
  older->heard = true;  // waits for the loop
  auto device = std::make_shared<Peer>(room.set);
  room.set.Enter(device, Clock::now());
  room.set.HeardFrom(*device);
  auto newcomer = std::make_shared<Peer>(room.set);
  room.set.Enter(newcomer, Clock::now());
  room.set.HeardFrom(*newcomer);
  room.set.MakeRoom(*newcomer);
  EXPECT_TRUE(device->expelled.empty());
  EXPECT_TRUE(older->expelled.empty());
  EXPECT_TRUE(newcomer->expelled.empty()) << "up to twice the cap";
  EXPECT_EQ(room.set.Count(), 3u);
  // A round later, those that have still not answered lag.
  room.set.NewRound();
  room.set.MakeRoom(*room.Enter(Progress::kHandshake));
  EXPECT_EQ(device->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_EQ(newcomer->expelled, std::vector<Why>{Why::kCrowded});
  EXPECT_TRUE(older->expelled.empty());
  EXPECT_EQ(room.set.Count(), 2u);
}

// Bytes that arrived since the loop last looked make a silent member one in
// its handshake: the next silent one goes instead.
TEST(Strangers, ASilentMemberThatWasSentBytesIsNoLongerSilent) {
  Room room(2);
  auto first = room.Enter();
  auto second = room.Enter();
  first->heard = true;
  room.set.MakeRoom(*room.Enter());
  EXPECT_EQ(room.Expelled(), std::vector<size_t>{1});
  // It counts as in its handshake from now on: the newer silent one goes.
  first->heard = false;
  room.set.MakeRoom(*room.Enter());
  EXPECT_EQ(room.Expelled(), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(first->expelled.empty());
}

// A listed peer is never expelled to make room, however many come, but
// keeps its deadline. Members that have left are passed over.
TEST(Strangers, AListedPeerNeverMakesRoomButKeepsItsDeadline) {
  const auto t0 = Clock::now();
  Room room(2, 10s);
  auto listed = room.Enter(Progress::kListed, t0);
  auto accepted = room.Enter(Progress::kHandshaken, t0 + 1s);
  room.set.Leave(*accepted);  // its CONNECT was accepted
  for (int i = 0; i < 5; ++i) room.set.MakeRoom(*room.Enter(Progress::kSilent, t0 + 2s));
  EXPECT_TRUE(listed->expelled.empty());
  EXPECT_TRUE(accepted->expelled.empty());
  EXPECT_EQ(room.set.Count(), 3u);
  EXPECT_EQ(room.set.Evictable(), 2u);
  // For a connection without a descriptor: the silent ones go, then nobody
  // can.
  EXPECT_TRUE(room.set.ExpelOne());
  EXPECT_TRUE(room.set.ExpelOne());
  EXPECT_EQ(room.set.Evictable(), 0u);
  EXPECT_FALSE(room.set.ExpelOne());
  EXPECT_TRUE(listed->expelled.empty());

  EXPECT_EQ(room.set.NextDeadline(), t0 + 10s);
  room.set.ExpireDue(t0 + 10s - 1ms);
  EXPECT_TRUE(listed->expelled.empty());
  room.set.ExpireDue(t0 + 10s);
  EXPECT_EQ(listed->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_EQ(room.set.Count(), 0u);
  EXPECT_EQ(room.set.NextDeadline(), std::nullopt);
  EXPECT_TRUE(accepted->expelled.empty());
}

// Deadlines run from the accept, whatever a member's progress, and each
// member is expelled once: after that its moves and its leaving change
// nothing.
TEST(Strangers, DeadlinesEndMembersOfEveryProgressOnce) {
  const auto t0 = Clock::now();
  Room room(16, 10s);
  auto silent = room.Enter(Progress::kSilent, t0);
  auto handshake = room.Enter(Progress::kHandshake, t0 + 1s);
  auto later = room.Enter(Progress::kHandshaken, t0 + 3s);
  EXPECT_EQ(room.set.NextDeadline(), t0 + 10s);
  room.set.ExpireDue(t0 + 11s);
  EXPECT_EQ(silent->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_EQ(handshake->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_TRUE(later->expelled.empty());
  EXPECT_EQ(room.set.NextDeadline(), t0 + 13s);

  room.set.Listed(*silent, "listed");
  room.set.Leave(*silent);
  EXPECT_EQ(room.set.Count(), 1u);
  room.set.ExpireDue(t0 + 1h);
  EXPECT_EQ(silent->expelled.size(), 1u);
  EXPECT_EQ(later->expelled, std::vector<Why>{Why::kTimedOut});
  EXPECT_EQ(room.set.Count(), 0u);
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
