#include "functions/linkwarden/mqtt/draining.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;
using Clock = Draining::Clock;

struct Drainer final : Draining::Member {
  void StopDraining(bool timedOut) override { stops.push_back(timedOut); }
  std::vector<bool> stops;
};

// A draining connection is stopped when its time is up, once; one that
// finished writing first has left.
TEST(Draining, DeadlinesStopThoseWhoseTimeIsUp) {
  const auto t0 = Clock::now();
  Draining::Deadlines d;
  auto first = std::make_shared<Drainer>(), second = std::make_shared<Drainer>(),
       done = std::make_shared<Drainer>();
  d.Enter(first, t0 + 5s);
  d.Enter(done, t0 + 5s);
  d.Enter(second, t0 + 6s);
  d.Enter(first, t0 + 9s);  // entered already: keeps its deadline
  EXPECT_EQ(d.NextDeadline(), t0 + 5s);
  d.Leave(*done);
  d.ExpireDue(t0 + 5s);
  EXPECT_EQ(first->stops, std::vector<bool>{true});
  EXPECT_TRUE(done->stops.empty());
  EXPECT_TRUE(second->stops.empty());
  EXPECT_EQ(d.NextDeadline(), t0 + 6s);
  d.ExpireDue(t0 + 1h);
  EXPECT_EQ(second->stops, std::vector<bool>{true});
  EXPECT_EQ(first->stops.size(), 1u);
  EXPECT_EQ(d.Count(), 0u);
  EXPECT_EQ(d.NextDeadline(), std::nullopt);
}

// One client identifier drains one connection at a time and one
// certificate a few: a newer one stops the oldest, which is counted out
// under both at once.
TEST(Draining, ADeviceAndACertificateDrainFewAtOnce) {
  Draining::Identities ids;
  std::vector<std::shared_ptr<Drainer>> all;
  auto enter = [&](const std::string& client, const std::string& cert) {
    all.push_back(std::make_shared<Drainer>());
    std::vector<Drainer*> cut;
    for (const auto& m : ids.Enter(all.back(), client, cert)) cut.push_back(static_cast<Drainer*>(m.get()));
    return cut;
  };
  EXPECT_TRUE(enter("dev1", "c1").empty());
  EXPECT_EQ(enter("dev1", "c1"), std::vector<Drainer*>{all[0].get()}) << "the same device";
  EXPECT_EQ(ids.Count(), 1u);
  for (int i = 2; i < 5; ++i) EXPECT_TRUE(enter("dev" + std::to_string(i), "c1").empty());
  EXPECT_EQ(ids.Count(), Draining::kPerCertificate);
  EXPECT_EQ(enter("dev9", "c1"), std::vector<Drainer*>{all[1].get()}) << "the certificate's oldest";
  EXPECT_TRUE(enter("dev1", "c2").empty()) << "dev1's last was cut: none of it drains";
  ids.Leave(all[2].get());
  ids.Leave(all[2].get());
  EXPECT_EQ(ids.Count(), Draining::kPerCertificate);
  EXPECT_TRUE(enter("dev10", "c1").empty()) << "one left: room for one more";
}

}  // namespace
}  // namespace linkwarden::mqtt
