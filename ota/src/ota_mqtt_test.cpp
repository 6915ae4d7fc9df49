// The MQTT wrappers against a real TLS broker on loopback, in a network
// namespace of the test's own.
#include "ota/src/ota_mqtt.h"

#include <mosquitto.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

#include "commons/testkit/child.h"
#include "commons/testkit/sockets.h"
#include "ota/src/ota_cloud.h"
#include "ota/src/ota_test_util.h"

namespace ota {
namespace {

using commons::testkit::Child;
using commons::testkit::Dial;
using testing::AgentTest;
using Clock = std::chrono::steady_clock;

class MqttTest : public AgentTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    AgentTest::SetUp();
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    ASSERT_EQ(system("ip link set lo up"), 0);
    MakeCertificates();
    snprintf(ota_ctxt.root_ca_path, OTA_PATH_SIZE, "%s/ca.pem", dir_.c_str());
    snprintf(ota_ctxt.cert_path, OTA_PATH_SIZE, "%s/client.pem", dir_.c_str());
    snprintf(ota_ctxt.key_path, OTA_PATH_SIZE, "%s/client.key", dir_.c_str());
    snprintf(ota_ctxt.iot_host, OTA_PATH_SIZE, "localhost");
    snprintf(ota_ctxt.thing_krn, OTA_PATH_SIZE, "thing/Gw");
    ota_ctxt.thing_name_ptr = ota_ctxt.thing_krn + 6;
    ASSERT_EQ(init_general_job_topics(&ota_ctxt), 0);
    ASSERT_EQ(ota_init_mqtt(&ota_ctxt), 0);
  }

  void TearDown() override {
    if (geteuid() != 0) return;
    destroy_mqtt_client(&ota_ctxt);
    StopBroker();
    AgentTest::TearDown();
  }

  void Run(const std::string& cmd) {
    ASSERT_EQ(system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
  }

  void MakeCertificates() {
    const std::string d = dir_;
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    Run("openssl req -x509" + ec + "-keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=test-ca");
    for (std::string name : {"server", "client"}) {
      Run("openssl req" + ec + "-keyout " + d + "/" + name + ".key -out " + d + "/" + name +
          ".csr -subj /CN=" + (name == "server" ? "localhost" : "device"));
      std::string ext;
      if (name == "server") {
        WriteFile(d + "/san.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        ext = " -extfile " + d + "/san.ext";
      }
      Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
          "/ca.key -CAcreateserial -days 2 -out " + d + "/" + name + ".pem" + ext);
    }
    WriteFile(d + "/mosquitto.conf",
              "per_listener_settings false\nallow_anonymous true\npersistence false\nuser root\n"
              "log_dest none\nlistener 8883 127.0.0.1\ncafile " +
                  d + "/ca.pem\ncertfile " + d + "/server.pem\nkeyfile " + d +
                  "/server.key\nrequire_certificate true\n");
  }

  void StartBroker() {
    broker_.emplace(std::vector<std::string>{"mosquitto", "-c", dir_ + "/mosquitto.conf"});
    ASSERT_TRUE(broker_->started()) << broker_->Output();
    ASSERT_TRUE(Dial(8883, std::chrono::seconds(10))) << broker_->Output();
  }

  void StopBroker() {
    if (broker_) {
      broker_->Signal(SIGTERM);
      broker_->WaitExit(std::chrono::seconds(30));
      broker_.reset();
    }
  }

  std::optional<Child> broker_;
};

TEST_F(MqttTest, ConnectSubscribePublish) {
  StartBroker();
  EXPECT_EQ(ota_mqtt_is_connected(&ota_ctxt), 0);
  ASSERT_EQ(ota_mqtt_connect_sync(&ota_ctxt), 0);
  EXPECT_EQ(ota_mqtt_is_connected(&ota_ctxt), 1);
  ASSERT_EQ(ota_mqtt_set_general_subscriptions(&ota_ctxt), 0);

  // Our own publish comes back through the broker to the message callback.
  ota_ctxt.current_state = ota_state_wait_for_notification;
  ASSERT_EQ(ota_mqtt_publish(&ota_ctxt, ota_ctxt.topic_notify, "{}", 1), 0);
  EXPECT_EQ(ota_timed_sem_wait(&ota_ctxt.sem_job_notification, 5), 0);
  ota_ctxt.current_state = ota_state_query_all_jobs;
  ASSERT_EQ(ota_mqtt_publish(&ota_ctxt, ota_ctxt.topic_get_accepted, "{\"queuedJobs\":[]}", 1), 0);
  ASSERT_EQ(ota_timed_sem_wait(&ota_ctxt.sem_job_list, 5), 0);
  EXPECT_STREQ(ota_ctxt.jobs_json, "{\"queuedJobs\":[]}");

  // After the unsubscription a notification no longer arrives. The broker
  // hands our messages on in the order they were sent, so once a later one has
  // arrived the notification would have.
  ASSERT_EQ(ota_mqtt_unsubscribe_sync(&ota_ctxt, ota_ctxt.topic_notify), 0);
  ota_ctxt.jobs_json[0] = '\0';
  ASSERT_EQ(ota_mqtt_publish(&ota_ctxt, ota_ctxt.topic_notify, "{\"late\": 1}", 1), 0);
  ASSERT_EQ(ota_mqtt_publish(&ota_ctxt, ota_ctxt.topic_get_accepted, "{\"after\": 1}", 1), 0);
  ASSERT_EQ(ota_timed_sem_wait(&ota_ctxt.sem_job_list, 5), 0);
  EXPECT_STREQ(ota_ctxt.jobs_json, "{\"after\": 1}");
  EXPECT_EQ(Log().find("Received msg: '{\"late\": 1}'"), std::string::npos) << Log();

  ota_ctxt.current_state = ota_state_query_all_jobs;
  ASSERT_EQ(ota_mqtt_disconnect_sync(&ota_ctxt), 0);
  EXPECT_EQ(ota_mqtt_is_connected(&ota_ctxt), 0);
  // No connection: the wrapper reports the library's code and raises the event.
  EXPECT_EQ(ota_mqtt_publish(&ota_ctxt, ota_ctxt.topic_get, "\n", 0), MOSQ_ERR_NO_CONN);
  EXPECT_EQ(ota_ctxt.pending_event, ota_event_conn_error);
  EXPECT_NE(Log().find("Mosquitto error: The client is not currently connected. (4)\n"),
            std::string::npos);
}

TEST_F(MqttTest, WaitForTheLastPublishToBeAcknowledged) {
  StartBroker();
  ASSERT_EQ(ota_mqtt_connect_sync(&ota_ctxt), 0);
  // Nothing published yet: nothing to wait for.
  auto start = Clock::now();
  EXPECT_EQ(ota_mqtt_wait_published(&ota_ctxt, 30), 0);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

  // A broker that reads nothing acknowledges nothing: the wait runs out, and
  // ends once the broker has taken the message.
  broker_->Signal(SIGSTOP);
  ASSERT_EQ(ota_mqtt_publish(&ota_ctxt, ota_ctxt.topic_get, "\n", 0), 0);
  const int32_t mid = ota_ctxt.publish_mid;
  start = Clock::now();
  EXPECT_EQ(ota_mqtt_wait_published(&ota_ctxt, 1), OTA_ERR_TIMED_OUT);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(990));
  EXPECT_EQ(Log().find("Successfully published msg " + std::to_string(mid) + "\n"),
            std::string::npos);
  broker_->Signal(SIGCONT);
  EXPECT_EQ(ota_mqtt_wait_published(&ota_ctxt, 30), 0);
  EXPECT_NE(Log().find("Successfully published msg " + std::to_string(mid) + "\n"),
            std::string::npos)
      << Log();

  // The link ends while the broker holds the message: so does the wait.
  broker_->Signal(SIGSTOP);
  ASSERT_EQ(ota_mqtt_publish(&ota_ctxt, ota_ctxt.topic_get, "\n", 0), 0);
  broker_->Signal(SIGKILL);
  start = Clock::now();
  EXPECT_EQ(ota_mqtt_wait_published(&ota_ctxt, 30), MOSQ_ERR_NO_CONN);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
}

TEST_F(MqttTest, GivesUpWhenNoBrokerAnswers) {
  // A listener that accepts and never answers the TLS handshake.
  uint16_t port = 8883;
  const commons::testkit::Fd listener = commons::testkit::Listen(port);
  ASSERT_TRUE(listener);
  auto start = Clock::now();
  EXPECT_EQ(ota_mqtt_connect_sync(&ota_ctxt), OTA_ERR_TIMED_OUT);
  auto took = Clock::now() - start;
  // Waits of 10 and 20 s; a third one would last 40 s more.
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(ota_ctxt.pending_event, ota_event_timeout);
  std::string log = Log();
  EXPECT_NE(log.find("Waiting 10 sec\n"), std::string::npos);
  EXPECT_NE(log.find("Waiting 20 sec\n"), std::string::npos);
  EXPECT_EQ(log.find("Waiting 40 sec\n"), std::string::npos);
}

// Connect and reconnect requests while every TLS attempt is refused must not
// crash the library; the client connects once the broker is there.
TEST_F(MqttTest, SurvivesRefusedTlsConnections) {
  ASSERT_FALSE(Dial(8883, std::chrono::seconds(0)));
  EXPECT_EQ(ota_mqtt_connect(&ota_ctxt, "localhost", 8883, 30), 0);
  auto end = Clock::now() + std::chrono::seconds(6);
  for (int i = 0; Clock::now() < end; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (i % 2) {
      ota_mqtt_reconnect(&ota_ctxt);
    } else {
      ota_mqtt_connect(&ota_ctxt, "localhost", 8883, 30);
    }
  }
  EXPECT_EQ(ota_mqtt_is_connected(&ota_ctxt), 0);
  StartBroker();
  // The agent's MQTT thread retries by itself about once a second.
  EXPECT_EQ(ota_timed_sem_wait(&ota_ctxt.sem_connect, 30), 0);
  EXPECT_EQ(ota_mqtt_is_connected(&ota_ctxt), 1);
  EXPECT_EQ(ota_mqtt_subscribe_sync(&ota_ctxt, ota_ctxt.topic_notify), 0);
}

}  // namespace
}  // namespace ota
