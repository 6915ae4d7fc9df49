#include "functions/linkwarden/devicemanager/devicemanager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <regex>
#include <thread>

#include "functions/linkwarden/config/config.h"
#include "logging/record/record.h"
#include "logging/testkit/log_capture.h"

namespace linkwarden::devicemanager {
namespace {

using logging::testkit::LogCapture;
using namespace std::chrono_literals;

// A connection's termination watcher as the MQTT connection runs it: it
// takes one request and raises the receipt once its DISCONNECT is written
// (after `writeTime`). An ended watcher refuses at once; a stuck one never
// takes the request.
class Connection final : public TerminateQueue {
 public:
  enum class Watcher { kRunning, kEnded, kStuck };
  explicit Connection(Watcher w = Watcher::kRunning, std::chrono::milliseconds writeTime = 0ms)
      : watcher_(w), writeTime_(writeTime) {}
  ~Connection() override {
    if (writer_.joinable()) writer_.join();
  }

  bool Send(TerminateMessage msg, std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    if (watcher_ == Watcher::kEnded) return false;
    if (watcher_ == Watcher::kStuck) {
      cv_.wait_for(lock, timeout);
      return false;
    }
    watcher_ = Watcher::kEnded;  // it ends after one request
    ++taken_;
    writer_ = std::thread([r = msg.R, d = writeTime_] {
      std::this_thread::sleep_for(d);
      r->Raise();
    });
    return true;
  }
  int Taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Watcher watcher_;
  std::chrono::milliseconds writeTime_;
  int taken_ = 0;
  std::thread writer_;
};

class DeviceTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Init();
    Init();
  }
  LogCapture logs{"link_warden"};
};

TEST_F(DeviceTableTest, AddAndFind) {
  auto conn = std::make_shared<Connection>();
  Device d = AddDevice("thing-1", "mqtt", conn);
  EXPECT_EQ(d.DeviceId, "thing-1");
  EXPECT_EQ(d.Protocol, "mqtt");
  auto found = FindDevice("thing-1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Protocol, "mqtt");
  EXPECT_EQ(found->terminate, conn);
  EXPECT_FALSE(FindDevice("nobody"));
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"[INFO]-Added a new connection thing-1(mqtt) to the table."});
  EXPECT_EQ(conn->Taken(), 0);
}

TEST_F(DeviceTableTest, AddingAnIdentifierInUseDisconnectsTheOlderConnectionFirst) {
  auto older = std::make_shared<Connection>();
  auto newer = std::make_shared<Connection>();
  AddDevice("thing-2", "mqtt", older);
  AddDevice("thing-2", "mqtt", newer);
  EXPECT_EQ(older->Taken(), 1);
  EXPECT_EQ(newer->Taken(), 0);
  EXPECT_EQ(FindDevice("thing-2")->terminate, newer);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{
                "[INFO]-Added a new connection thing-2(mqtt) to the table.",
                "[INFO]-Device thing-2(mqtt) is already connected. Disconnecting the previous "
                "connection before "
                "proceeding.",
                "[INFO]-Removed a device thing-2(mqtt) from the system.",
                "[INFO]-Done terminating device thing-2(mqtt), proceeding with adding the device.",
                "[INFO]-Added a new connection thing-2(mqtt) to the table.",
            }));
}

TEST_F(DeviceTableTest, SlowReceiptIsWarnedAboutAndTheEntryGoesAllTheSame) {
  auto slow = std::make_shared<Connection>(Connection::Watcher::kRunning, 1500ms);
  AddDevice("thing-3", "mqtt", slow);
  DisconnectAndRemoveDevice("thing-3", "mqtt");
  EXPECT_EQ(slow->Taken(), 1);
  EXPECT_FALSE(FindDevice("thing-3"));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "[INFO]-Added a new connection thing-3(mqtt) to the table.",
                              "[WARN]-Disconnect receipt timed out.",
                              "[INFO]-Removed a device thing-3(mqtt) from the system.",
                          }));
}

// While a connection takes its time to write its DISCONNECT the table is
// free: other devices are found, added and removed at once, and a newer
// connection entered meanwhile under the same identifier is not removed.
TEST_F(DeviceTableTest, TableIsFreeWhileAConnectionIsBeingDisconnected) {
  auto slow = std::make_shared<Connection>(Connection::Watcher::kRunning, 800ms);
  AddDevice("thing-slow", "mqtt", slow);
  std::thread reload([] { DisconnectAndRemoveDevice("thing-slow", "mqtt"); });
  while (slow->Taken() == 0) std::this_thread::sleep_for(1ms);
  const auto start = std::chrono::steady_clock::now();
  AddDevice("thing-other", "mqtt", std::make_shared<Connection>());
  EXPECT_TRUE(FindDevice("thing-other"));
  RemoveDevice("thing-other", "mqtt");
  auto newer = std::make_shared<Connection>();
  AddDevice("thing-slow", "mqtt", newer);  // finds the slow one ended: its request is refused
  EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
  reload.join();
  auto found = FindDevice("thing-slow");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->terminate, newer);
}

// A connection whose watcher has ended, or never takes the request, must not
// hold the table's lock beyond the limit.
TEST_F(DeviceTableTest, TerminationThatNobodyTakesIsBounded) {
  for (auto watcher : {Connection::Watcher::kEnded, Connection::Watcher::kStuck}) {
    const std::string id = watcher == Connection::Watcher::kEnded ? "ended" : "stuck";
    AddDevice(id, "mqtt", std::make_shared<Connection>(watcher));
    std::thread reader([&] {
      // The router-message handler keeps finding devices after the limit.
      std::this_thread::sleep_for(50ms);
      (void)FindDevice("other");
    });
    const auto start = std::chrono::steady_clock::now();
    DisconnectAndRemoveDevice(id, "mqtt");
    const auto took = std::chrono::steady_clock::now() - start;
    reader.join();
    EXPECT_LT(took, 5s) << id;
    EXPECT_FALSE(FindDevice(id)) << id;
  }
  const auto lines = logs.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[WARN]-Disconnect receipt timed out."), 2);
  // A take-over of an identifier whose connection has ended goes on as well.
  AddDevice("gone", "mqtt", std::make_shared<Connection>(Connection::Watcher::kEnded));
  auto next = std::make_shared<Connection>();
  AddDevice("gone", "mqtt", next);
  EXPECT_EQ(FindDevice("gone")->terminate, next);
}

TEST_F(DeviceTableTest, RemoveDeviceNeedsTheEntrysProtocolAndDisconnectsNothing) {
  auto conn = std::make_shared<Connection>();
  AddDevice("thing-4", "mqtt", conn);
  RemoveDevice("thing-4", "coap");
  EXPECT_TRUE(FindDevice("thing-4"));
  RemoveDevice("nobody", "mqtt");
  RemoveDevice("thing-4", "mqtt");
  EXPECT_FALSE(FindDevice("thing-4"));
  EXPECT_EQ(conn->Taken(), 0);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"[INFO]-Added a new connection thing-4(mqtt) to the table.",
                                      "[INFO]-Removed a device thing-4(mqtt) from the system."}));
}

TEST_F(DeviceTableTest, DisconnectAndRemove) {
  DisconnectAndRemoveDevice("nobody", "mqtt");
  EXPECT_TRUE(logs.Lines().empty());

  // Another protocol: the device is told to disconnect but its entry stays.
  auto conn = std::make_shared<Connection>();
  AddDevice("thing-5", "mqtt", conn);
  DisconnectAndRemoveDevice("thing-5", "coap");
  EXPECT_EQ(conn->Taken(), 1);
  EXPECT_TRUE(FindDevice("thing-5"));

  auto conn2 = std::make_shared<Connection>();
  AddDevice("thing-6", "mqtt", conn2);
  DisconnectAndRemoveDevice("thing-6", "mqtt");
  EXPECT_EQ(conn2->Taken(), 1);
  EXPECT_FALSE(FindDevice("thing-6"));
  // The table outlives the test: let go of the connection so its writer is joined.
  RemoveDevice("thing-5", "mqtt");
}

TEST_F(DeviceTableTest, DebugLinesDumpTheTable) {
  logging::record::SetDebugEnabled(true);
  AddDevice("thing-7", "mqtt", std::make_shared<Connection>());
  logging::record::SetDebugEnabled(false);
  const auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::regex dump(
      R"(\[DEBUG\]-devicemanager\.cpp:\d+,map\[string\]devicemanager\.Device\{.*"thing-7":devicemanager\.Device\{DeviceId:"thing-7", Protocol:"mqtt", terminate:\(devicemanager\.TerminateQueue\)\(0x[0-9a-f]+\)\}\})");
  EXPECT_TRUE(std::regex_match(lines[1], dump)) << lines[1];
}

}  // namespace
}  // namespace linkwarden::devicemanager
