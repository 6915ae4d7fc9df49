/*
 * Checks the state machine against an explicit table: every state and event pair must either reach
 * its listed target with 0, or be refused with OTA_ERR_INVALID and the state unchanged. Further
 * tests cover the refusal log lines, a processing pass that ends without an event, init having no
 * work, and the reset state keeping itself after the MQTT library fails to subscribe.
 */
#include "ota/src/ota_state.h"

#include <mosquitto.h>

#include <map>

#include "ota/src/ota_cloud.h"
#include "ota/src/ota_test_util.h"

namespace ota {
namespace {

using testing::AgentTest;

class StateTest : public AgentTest {};

TEST_F(StateTest, TransitionTable) {
  // Lists every accepted pair; any pair missing from it must be refused.
  const std::map<std::pair<int, int>, int> table = {
      {{ota_state_init, ota_event_connected}, ota_state_query_all_jobs},
      {{ota_state_wait_for_notification, ota_event_conn_error}, ota_state_reset_connection},
      {{ota_state_wait_for_notification, ota_event_notification_received},
       ota_state_query_all_jobs},
      {{ota_state_query_all_jobs, ota_event_conn_error}, ota_state_reset_connection},
      {{ota_state_query_all_jobs, ota_event_timeout}, ota_state_reset_connection},
      {{ota_state_query_all_jobs, ota_event_job_list}, ota_state_processing_jobs},
      {{ota_state_query_all_jobs, ota_event_no_jobs}, ota_state_wait_for_notification},
      {{ota_state_processing_jobs, ota_event_conn_error}, ota_state_reset_connection},
      {{ota_state_processing_jobs, ota_event_timeout}, ota_state_reset_connection},
      {{ota_state_processing_jobs, ota_event_jobs_finished}, ota_state_query_all_jobs},
      {{ota_state_processing_jobs, ota_event_shutting_down}, ota_state_shutting_down},
      {{ota_state_reset_connection, ota_event_conn_error}, ota_state_reset_connection},
      {{ota_state_reset_connection, ota_event_timeout}, ota_state_reset_connection},
      {{ota_state_reset_connection, ota_event_connected}, ota_state_query_all_jobs},
      {{ota_state_reset_connection, ota_event_shutting_down}, ota_state_shutting_down},
  };
  for (int state = 0; state < ota_state_count; state++) {
    for (int event = 0; event < ota_event_count; event++) {
      // Resets the state before each call, so a refusal can be seen to leave it untouched.
      ota_ctxt.current_state = state;
      int rc = ota_transition_state(&ota_ctxt, event);
      auto it = table.find({state, event});
      if (it != table.end()) {
        EXPECT_EQ(rc, 0) << state << "/" << event;
        EXPECT_EQ(ota_ctxt.current_state, it->second) << state << "/" << event;
      } else {
        EXPECT_EQ(rc, OTA_ERR_INVALID) << state << "/" << event;
        EXPECT_EQ(ota_ctxt.current_state, state) << state << "/" << event;
      }
    }
  }
  std::string log = Log();
  // Init's refusal logs numbers where the other states log names.
  EXPECT_NE(log.find("Unsupported event 2 in state 0\n"), std::string::npos);
  EXPECT_NE(log.find("]: [transition_from_wait_for_notification]: Unsupported event "
                     "ota_event_timeout in state ota_state_wait_for_notification\n"),
            std::string::npos);
  EXPECT_NE(log.find("]: [transition_from_reset_connection]: Unsupported event ota_event_job_list "
                     "in state ota_state_reset_connection\n"),
            std::string::npos);
  // The info line carries both the name and the numeric value of the state and of the event.
  EXPECT_NE(log.find("Transitioning from state: ota_state_query_all_jobs (2), given event: "
                     "ota_event_no_jobs (6)\n"),
            std::string::npos);
}

TEST_F(StateTest, PassWithoutEventShutsDown) {
  ota_ctxt.current_state = ota_state_processing_jobs;
  // With no event pending, the transition out of processing is refused, and the test expects the
  // agent to end in shutting_down.
  ota_ctxt.pending_event = ota_event_no_event;
  process_jobs(&ota_ctxt);
  EXPECT_EQ(ota_ctxt.current_state, ota_state_shutting_down);
  EXPECT_NE(Log().find("]: [transition_from_processing_jobs]: Unsupported event ota_event_no_event "
                       "in state ota_state_processing_jobs\n"),
            std::string::npos);
}

TEST_F(StateTest, InitHasNoWork) {
  ota_ctxt.current_state = ota_state_init;
  EXPECT_EQ(ota_process_new_state(&ota_ctxt), OTA_ERR_INVALID);
  EXPECT_NE(Log().find("Unsupported current state ota_state_init"), std::string::npos);
}

// A link that drops between the connection test and the subscription gives the
// library's "no connection": the agent stays in the reset state.
TEST_F(StateTest, ResetStateRetriesLibraryFailures) {
  mosquitto_lib_init();
  // A client that never connected, so any subscription on it fails inside the library.
  ota_ctxt.mqtt_client = mosquitto_new(nullptr, true, &ota_ctxt);
  ASSERT_NE(ota_ctxt.mqtt_client, nullptr);
  ota_ctxt.thing_name_ptr = ota_ctxt.thing_krn;
  snprintf(ota_ctxt.thing_krn, OTA_PATH_SIZE, "T");
  ASSERT_EQ(init_general_job_topics(&ota_ctxt), 0);
  // Makes the connection test pass, so the subscription is attempted on a client with no link.
  ota_ctxt.link_up = true;  // the connection test passes, the link is gone
  ota_ctxt.current_state = ota_state_reset_connection;
  EXPECT_EQ(ota_process_state_reset_connection(&ota_ctxt), 0);
  EXPECT_EQ(ota_ctxt.pending_event, ota_event_conn_error);
  // Library code 4 is positive, so it is logged and retried rather than ending the agent.
  EXPECT_NE(Log().find("Failed to set general subscriptions 4\n"), std::string::npos);
  // The conn_error event keeps the agent in the reset state for another pass.
  EXPECT_EQ(transition_from_reset_connection(&ota_ctxt, ota_ctxt.pending_event), 0);
  EXPECT_EQ(ota_ctxt.current_state, ota_state_reset_connection);
  mosquitto_destroy(ota_ctxt.mqtt_client);
  // Cleared so the context holds no pointer to the destroyed client.
  ota_ctxt.mqtt_client = nullptr;
  mosquitto_lib_cleanup();
}

}  // namespace
}  // namespace ota
