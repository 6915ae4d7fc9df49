#include "functions/linkwarden/mqtt/lanes.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using Place = ConnectionBudget::Place;

// Forwarding workers that run a task only when the test says so.
struct Workers {
  std::deque<Lane::Task> tasks;
  Lane::Runner runner() {
    return [this](Lane::Task t) { tasks.push_back(std::move(t)); };
  }
  void RunNext() {
    ASSERT_FALSE(tasks.empty()) << "no forward is running";
    Lane::Task t = std::move(tasks.front());
    tasks.pop_front();
    t();
  }
};

// Connections as the lane sees them: names, and what their steps did.
struct Log {
  std::vector<std::string> events;
  Lane::Task Forward(const std::string& who) {
    return [this, who] { events.push_back("forward " + who); };
  }
  Lane::Task Resume(const std::string& who) {
    return [this, who] { events.push_back("resume " + who); };
  }
};

// Connections, by address.
const char kA = 0, kB = 0, kC = 0;

// One device's forwards run one at a time: those of its older connections
// first, each connection's in its order. Another device's run beside.
TEST(Lanes, ADevicesForwardsRunOneAtATimeOlderConnectionsFirst) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner());
  Log log;
  auto dev1 = lanes.For("dev1");
  EXPECT_EQ(lanes.For("dev1"), dev1) << "one lane a device";
  auto dev2 = lanes.For("dev2");
  dev1->Join(&kA);
  dev1->Join(&kB);
  dev1->Submit(&kB, log.Forward("b1"), log.Resume("b"));
  dev1->Submit(&kA, log.Forward("a1"), log.Resume("a"));
  dev2->Submit(&kC, log.Forward("c1"), log.Resume("c"));
  EXPECT_EQ(workers.tasks.size(), 2u) << "one of each device";
  workers.RunNext();
  workers.RunNext();
  EXPECT_TRUE(workers.tasks.empty()) << "b waits until a has left";
  dev1->Submit(&kA, log.Forward("a2"), log.Resume("a"));
  workers.RunNext();
  dev1->Leave(&kA);
  workers.RunNext();
  EXPECT_EQ(log.events, (std::vector<std::string>{"forward a1", "resume a", "forward c1",
                                                  "resume c", "forward a2", "resume a",
                                                  "forward b1", "resume b"}));
  EXPECT_EQ(dev1->Steps(), 0u);
  EXPECT_FALSE(dev1->HoldsPlace());
}

// The forwards of a connection that has closed its socket need a descriptor
// of their own: the lane keeps one place while it has such a connection,
// the first handed over, and gives it back once none is left.
TEST(Lanes, AGoneConnectionsForwardsHoldAPlace) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner());
  Log log;
  auto lane = lanes.For("dev1");
  std::optional<Place> a = budget.TryTake(), b = budget.TryTake(), c = budget.TryTake();
  ASSERT_EQ(budget.Held(), 3u);
  for (const char* who : {&kA, &kB, &kC}) lane->Join(who);
  lane->Submit(&kA, log.Forward("a"), log.Resume("a"));
  lane->Submit(&kB, log.Forward("b"), log.Resume("b"));
  lane->Submit(&kC, log.Forward("c"), log.Resume("c"));
  // a goes while its forward runs, then b while its waits: the lane keeps
  // one place, and gives b's back.
  lane->SocketClosed(&kA, std::move(*a));
  EXPECT_TRUE(lane->HoldsPlace());
  lane->SocketClosed(&kB, std::move(*b));
  EXPECT_EQ(budget.Held(), 2u);
  workers.RunNext();  // a's
  EXPECT_TRUE(lane->HoldsPlace()) << "for what a may still forward, then b";
  lane->Leave(&kA);
  workers.RunNext();  // b's
  EXPECT_EQ(budget.Held(), 2u);
  lane->Leave(&kB);
  EXPECT_FALSE(lane->HoldsPlace()) << "c has a socket of its own";
  EXPECT_EQ(budget.Held(), 1u);
  // One that is not in the lane gives its place back.
  lane->SocketClosed(&kB, budget.TryTake().value());
  EXPECT_EQ(budget.Held(), 1u);
  workers.RunNext();
  EXPECT_EQ(log.events, (std::vector<std::string>{"forward a", "resume a", "forward b", "resume b",
                                                  "forward c", "resume c"}));
  c.reset();
  EXPECT_EQ(budget.Held(), 0u);
}

// A gone connection's forward that finds the lane without a place waits
// for one, and gets the next given back before the accept task does.
TEST(Lanes, AGoneForwardWaitsForAPlaceAheadOfTheAcceptTask) {
  ConnectionBudget budget(4);  // one place
  Workers workers;
  Lanes lanes(budget, workers.runner());
  Log log;
  auto lane = lanes.For("dev1");
  std::optional<Place> held = budget.TryTake();
  ASSERT_TRUE(held);
  lane->Join(&kA);
  lane->SocketClosed(&kA, Place());
  lane->Submit(&kA, log.Forward("a"), log.Resume("a"));
  EXPECT_TRUE(workers.tasks.empty()) << "no descriptor for it yet";
  held->Release();
  EXPECT_EQ(workers.tasks.size(), 1u);
  EXPECT_FALSE(budget.WaitForRoom(std::chrono::milliseconds(0)));
  workers.RunNext();
  EXPECT_EQ(log.events, (std::vector<std::string>{"forward a", "resume a"}));
  EXPECT_EQ(budget.Held(), 1u) << "kept while a may forward more";
  lane->Leave(&kA);
  EXPECT_EQ(budget.Held(), 0u);
  EXPECT_TRUE(budget.WaitForRoom(std::chrono::milliseconds(0)));
}

// What gone members hold is bounded per device and in all; past the
// device's bound, or while a member defers, its registrations wait, the
// newest only, until that is forwarded.
TEST(Lanes, WhatGoneConnectionsHoldIsBounded) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner(), /*deviceBytes=*/100, /*allBytes=*/150);
  auto dev1 = lanes.For("dev1");
  auto dev2 = lanes.For("dev2");
  Held a(dev1), b(dev1), c(dev2);
  EXPECT_TRUE(a.Resize(60));
  EXPECT_FALSE(b.Resize(41)) << "past the device's bound";
  EXPECT_EQ(b.bytes(), 0u) << "a refused resize changes nothing";
  EXPECT_TRUE(b.Resize(40));
  EXPECT_FALSE(c.Resize(51)) << "past the bound in all";
  EXPECT_TRUE(c.Resize(50));
  EXPECT_EQ(lanes.Held(), 150u);
  EXPECT_EQ(dev1->HeldBytes(), 100u);

  std::vector<std::string> events;
  auto registration = [&](const char* who) {
    return dev1->Register(
        who, [&, who] { events.push_back(std::string("retry ") + (who == &kB ? "b" : "c")); },
        [&, who] { events.push_back(std::string("supersede ") + (who == &kB ? "b" : "c")); });
  };
  for (const char* who : {&kA, &kB, &kC}) dev1->Join(who);
  EXPECT_EQ(registration(&kB), Lane::Registration::kWaits) << "dev1 holds its share";
  EXPECT_EQ(registration(&kC), Lane::Registration::kWaits);
  EXPECT_EQ(events, (std::vector<std::string>{"supersede b"})) << "the newest waits";
  EXPECT_TRUE(a.Resize(10));
  EXPECT_EQ(events, (std::vector<std::string>{"supersede b", "retry c"}));
  EXPECT_EQ(registration(&kC), Lane::Registration::kGo) << "its retry goes in";

  // A deferring member holds the device's registrations too, whatever its
  // gone members hold.
  dev2->Join(&kA);
  dev2->Deferred();
  bool retried = false;
  EXPECT_EQ(dev2->Register(&kA, [&] { retried = true; }, [] {}), Lane::Registration::kWaits);
  EXPECT_TRUE(c.Resize(0));
  EXPECT_FALSE(retried) << "still deferred";
  dev2->Undeferred();
  EXPECT_TRUE(retried);

  // A Held moves with its bytes, and gives them back when it goes.
  Held moved = std::move(b);
  EXPECT_EQ(moved.bytes(), 40u);
  EXPECT_EQ(dev1->HeldBytes(), 50u);
  a = Held();
  EXPECT_EQ(lanes.Held(), 40u);
  moved = Held();
  EXPECT_EQ(lanes.Held(), 0u);
  EXPECT_EQ(dev1->HeldBytes(), 0u);
}

// The counts of a device and of the gateway are the sums of what each
// gone member holds, whatever grows, shrinks, is refused, moves or goes.
TEST(Lanes, HeldBytesAreCountedOnce) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner(), /*deviceBytes=*/1000, /*allBytes=*/2500);
  std::vector<std::shared_ptr<Lane>> devices = {lanes.For("a"), lanes.For("b"), lanes.For("c")};
  std::vector<std::pair<size_t, Held>> held;  // device, its Held
  std::mt19937 random(11);
  for (int step = 0; step < 5000; ++step) {
    const size_t op = random() % 4;
    if (op == 0 || held.empty()) {
      const size_t d = random() % devices.size();
      held.emplace_back(d, Held(devices[d]));
    } else if (op == 1) {
      auto& [d, h] = held[random() % held.size()];
      const size_t before = h.bytes();
      const size_t to = random() % 600;
      if (!h.Resize(to)) {
        EXPECT_EQ(h.bytes(), before);
      }
    } else if (op == 2) {
      const size_t i = random() % held.size();
      held.erase(held.begin() + static_cast<ptrdiff_t>(i));
    } else {
      auto& from = held[random() % held.size()];
      auto& to = held[random() % held.size()];
      if (from.first == to.first) to.second = std::move(from.second);
    }
    size_t all = 0;
    std::vector<size_t> each(devices.size());
    for (const auto& [d, h] : held) {
      each[d] += h.bytes();
      all += h.bytes();
    }
    ASSERT_EQ(lanes.Held(), all) << "step " << step;
    ASSERT_LE(all, 2500u);
    for (size_t d = 0; d < devices.size(); ++d) {
      ASSERT_EQ(devices[d]->HeldBytes(), each[d]) << "step " << step;
      ASSERT_LE(each[d], 1000u);
    }
  }
  held.clear();
  EXPECT_EQ(lanes.Held(), 0u);
}

// A registration of a connection that joined before one whose registration
// went into the tables never enters them, whichever worker got to it
// first: the client table, which keeps the newest by the same order, then
// agrees with the lane on which connection is the device's.
TEST(Lanes, ARegistrationOlderThanOneThatWentInIsSuperseded) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner());
  auto lane = lanes.For("dev1");
  const uint64_t a = lane->Join(&kA);
  const uint64_t b = lane->Join(&kB);
  EXPECT_LT(a, b);
  EXPECT_EQ(lane->Join(&kA), a) << "joined once";
  EXPECT_LT(b, lanes.For("dev2")->Join(&kC)) << "one order for every lane";
  auto registration = [&](const char* who) { return lane->Register(who, [] {}, [] {}); };
  EXPECT_EQ(registration(&kB), Lane::Registration::kGo);
  EXPECT_EQ(registration(&kA), Lane::Registration::kSuperseded) << "b went first";
  const char kD = 0;
  lane->Join(&kD);
  EXPECT_EQ(registration(&kD), Lane::Registration::kGo);
}

// A lane lives while someone needs it; a new one takes its name after.
TEST(Lanes, ALaneLivesWhileNeeded) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner());
  std::weak_ptr<Lane> first = lanes.For("dev1");
  EXPECT_TRUE(first.expired());
  auto lane = lanes.For("dev1");
  Log log;
  lane->Submit(&kA, log.Forward("a"), log.Resume("a"));
  std::weak_ptr<Lane> running = lane;
  lane.reset();
  EXPECT_FALSE(running.expired()) << "its running step keeps it";
  EXPECT_EQ(lanes.For("dev1").get(), running.lock().get());
  workers.RunNext();
  EXPECT_TRUE(running.expired());
}

// Lanes come and go for one identifier on several threads at once (the
// loops, the forwarding and the connection workers drop their references):
// a lane that goes must not reach into the entry of one made after it.
TEST(Lanes, LanesOfOneIdentifierComeAndGoOnManyThreads) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner());
  auto churn = [&] {
    for (int i = 0; i < 20000; ++i) {
      auto lane = lanes.For("a device whose identifier is not short");
      lane->Join(&kA);
      lane->Leave(&kA);
    }
  };
  std::thread other(churn);
  churn();
  other.join();
  auto lane = lanes.For("a device whose identifier is not short");
  EXPECT_EQ(lanes.For("a device whose identifier is not short"), lane) << "one lane, found again";
}

}  // namespace
}  // namespace linkwarden::mqtt
