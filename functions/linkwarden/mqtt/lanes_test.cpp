#include "functions/linkwarden/mqtt/lanes.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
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

// What gone connections hold is bounded per device and in all; past the
// device's bound, or with a hang-up deferred, its registrations wait, the
// newest only, until that is forwarded.
TEST(Lanes, WhatGoneConnectionsHoldIsBounded) {
  ConnectionBudget budget(1024);
  Workers workers;
  Lanes lanes(budget, workers.runner(), /*deviceBytes=*/100, /*allBytes=*/150);
  auto dev1 = lanes.For("dev1");
  auto dev2 = lanes.For("dev2");
  EXPECT_TRUE(dev1->TryHold(60));
  EXPECT_FALSE(dev1->TryHold(41)) << "past the device's bound";
  EXPECT_TRUE(dev1->TryHold(40));
  EXPECT_FALSE(dev2->TryHold(51)) << "past the bound in all";
  EXPECT_TRUE(dev2->TryHold(50));
  EXPECT_EQ(lanes.Held(), 150u);

  std::vector<std::string> events;
  auto registration = [&](const std::string& name) {
    return dev1->Park([&, name] { events.push_back("retry " + name); },
                      [&, name] { events.push_back("refuse " + name); });
  };
  EXPECT_TRUE(registration("first")) << "dev1 holds its share";
  EXPECT_TRUE(registration("second"));
  EXPECT_EQ(events, (std::vector<std::string>{"refuse first"}));
  dev1->LetGo(60);
  EXPECT_EQ(events, (std::vector<std::string>{"refuse first", "retry second"}));
  EXPECT_FALSE(registration("third")) << "within its share: no wait";

  // A deferred hang-up holds the device's registrations too; one held
  // past the bounds (a connection the gateway closed) counts as well.
  dev2->Deferred();
  EXPECT_TRUE(dev2->Park([&] { events.push_back("retry dev2"); }, [] {}));
  dev2->Hold(1000);
  dev2->Undeferred();
  EXPECT_EQ(events.back(), "retry second") << "still past its bound";
  dev2->LetGo(1050);
  EXPECT_EQ(events.back(), "retry dev2");
  dev1->LetGo(40);
  EXPECT_EQ(lanes.Held(), 0u);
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
