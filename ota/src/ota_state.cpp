/*
 * Runs the agent's job state machine in two halves that share ctxt->current_state and
 * ctxt->pending_event. ota_process_new_state does the work of the current state, and that work may
 * record the next event with ota_set_event. ota_transition_state then maps the current state and
 * an event to the next state. Each transition function either moves current_state and returns 0,
 * or refuses the event, logs it and leaves the state unchanged with OTA_ERR_INVALID. The job list
 * in jobs_json is cleared only while job_lock is held.
 */
#include "ota/src/ota_state.h"

#include <errno.h>
#include <mosquitto.h>
#include <string.h>

#include "ota/src/ota_cloud.h"
#include "ota/src/ota_mqtt.h"

namespace ota {

namespace {

// Always returns 0, so each transition can return its result directly.
int set_state(ota_context* ctxt, int32_t state) {
  ctxt->current_state = state;
  return 0;
}

// The line carries the name of the transition operation that refused the event.
int unsupported(ota_context* ctxt, int32_t event, const char* func) {
  // Logs the event and the state by name at fatal level, and never touches current_state.
  ota_log(OTA_LOG_FATAL, func, "Unsupported event %s in state %s\n", ota_event_name(event),
          ota_state_name(ctxt->current_state));
  return OTA_ERR_INVALID;
}

}  // namespace

int transition_from_ota_state_init(ota_context* ctxt, int32_t event) {
  if (event == ota_event_connected) return set_state(ctxt, ota_state_query_all_jobs);
  // Unlike the other states, init logs a refusal with raw numbers rather than names, for example
  // "Unsupported event 2 in state 0".
  OTA_FATAL("Unsupported event %d in state %d\n", static_cast<int>(event),
            static_cast<int>(ctxt->current_state));
  return OTA_ERR_INVALID;
}

// A received notification sends the agent back to query the job list, and a lost connection sends
// it to the reset state.
int transition_from_wait_for_notification(ota_context* ctxt, int32_t event) {
  switch (event) {
    case ota_event_conn_error:
      return set_state(ctxt, ota_state_reset_connection);
    case ota_event_notification_received:
      return set_state(ctxt, ota_state_query_all_jobs);
    default:
      return unsupported(ctxt, event, __func__);
  }
}

// A list with jobs leads to processing them and an empty list leads to waiting for a notification;
// a timeout or a lost connection both lead to reset.
int transition_from_query_all_jobs(ota_context* ctxt, int32_t event) {
  switch (event) {
    case ota_event_conn_error:
    case ota_event_timeout:
      return set_state(ctxt, ota_state_reset_connection);
    case ota_event_job_list:
      return set_state(ctxt, ota_state_processing_jobs);
    case ota_event_no_jobs:
      return set_state(ctxt, ota_state_wait_for_notification);
    default:
      return unsupported(ctxt, event, __func__);
  }
}

// Finishing a pass returns the agent to query_all_jobs, so the list is fetched again after every
// pass.
int transition_from_processing_jobs(ota_context* ctxt, int32_t event) {
  switch (event) {
    case ota_event_conn_error:
    case ota_event_timeout:
      return set_state(ctxt, ota_state_reset_connection);
    case ota_event_jobs_finished:
      return set_state(ctxt, ota_state_query_all_jobs);
    case ota_event_shutting_down:
      return set_state(ctxt, ota_state_shutting_down);
    default:
      return unsupported(ctxt, event, __func__);
  }
}

// A timeout or an error here loops back to the same state, so the reconnect work runs again on the
// next pass.
int transition_from_reset_connection(ota_context* ctxt, int32_t event) {
  switch (event) {
    case ota_event_conn_error:
    case ota_event_timeout:
      return set_state(ctxt, ota_state_reset_connection);
    case ota_event_connected:
      return set_state(ctxt, ota_state_query_all_jobs);
    case ota_event_shutting_down:
      return set_state(ctxt, ota_state_shutting_down);
    default:
      return unsupported(ctxt, event, __func__);
  }
}

// Logs the incoming pair first, even when it is then refused; a query_all_jobs (2) state given
// no_jobs (6) moves to wait_for_notification.
int ota_transition_state(ota_context* ctxt, int32_t event) {
  const int32_t state = ctxt->current_state;
  OTA_INFO("Transitioning from state: %s (%d), given event: %s (%d)\n", ota_state_name(state),
           static_cast<int>(state), ota_event_name(event), static_cast<int>(event));
  switch (state) {
    case ota_state_init:
      return transition_from_ota_state_init(ctxt, event);
    case ota_state_wait_for_notification:
      return transition_from_wait_for_notification(ctxt, event);
    case ota_state_query_all_jobs:
      return transition_from_query_all_jobs(ctxt, event);
    case ota_state_processing_jobs:
      return transition_from_processing_jobs(ctxt, event);
    case ota_state_reset_connection:
      return transition_from_reset_connection(ctxt, event);
    // Covers ota_state_shutting_down and any out-of-range value: it returns OTA_ERR_INVALID with
    // no refusal line and leaves the state unchanged.
    default:
      return OTA_ERR_INVALID;
  }
}

int ota_process_state_wait_for_notification(ota_context* ctxt) {
  OTA_TRACE("No jobs received, waiting on notification signal\n");
  // Retries the wait while a signal interrupts it; any other return ends the loop, and the
  // notification event is then set.
  while (sem_wait(&ctxt->sem_job_notification) != 0 && errno == EINTR) {
  }
  ota_set_event(ctxt, ota_event_notification_received);
  OTA_TRACE("Job notification signal received setting event to %s\n",
            ota_event_name(ctxt->pending_event));
  return 0;
}

int ota_process_state_query_all_jobs(ota_context* ctxt) {
  {
    // Clears the previous list under job_lock, so that no other holder of the lock sees the clear
    // half done.
    std::lock_guard<std::mutex> lock(ctxt->job_lock);
    ctxt->jobs_json[0] = '\0';
  }
  // Kept outside the loop, so expo_sem_wait gets back the interval it last updated, capped by
  // OTA_BACKOFF_MAX.
  uint32_t interval = 0;
  for (;;) {
    // A failed request ends this state's work at once, without setting a new event.
    if (request_pending_jobs(ctxt) != 0) {
      OTA_ERROR("Failed to process pending jobs, no conn\n");
      return 0;
    }
    int w = expo_sem_wait(&ctxt->sem_job_list, &interval, OTA_BACKOFF_MAX);
    // A result of 0 means the list arrived and 2 gives a timeout; any other value sends the
    // request again and waits again.
    if (w == 0) break;
    if (w == 2) {
      ota_set_event(ctxt, ota_event_timeout);
      return 0;
    }
  }
  int in_progress = 0;
  int queued = 0;
  // A count that cannot be read from the list leads to the shutting_down event.
  if (identify_nr_ota_jobs(ctxt, "inProgressJobs", &in_progress) != 0 ||
      identify_nr_ota_jobs(ctxt, "queuedJobs", &queued) != 0) {
    ota_set_event(ctxt, ota_event_shutting_down);
    return 0;
  }
  // The event depends only on the total; for example, 0 in progress plus 3 queued gives job_list,
  // and 0 plus 0 gives no_jobs.
  ota_set_event(ctxt, in_progress + queued > 0 ? ota_event_job_list : ota_event_no_jobs);
  return 0;
}

int ota_process_state_processing_jobs(ota_context* ctxt) {
  int rc_in_progress = run_job_type(ctxt, "inProgressJobs");
  // In-progress jobs run first; if that run asked for shutdown, the queued jobs are skipped and
  // jobs_json is left as it is.
  if (ctxt->pending_event == ota_event_shutting_down) return 0;
  int rc_queued = run_job_type(ctxt, "queuedJobs");
  {
    std::lock_guard<std::mutex> lock(ctxt->job_lock);
    // Zeroes the whole buffer under the lock once both runs are done.
    memset(ctxt->jobs_json, 0, sizeof ctxt->jobs_json);
  }
  // Sets jobs_finished only when both runs returned 0 and no shutdown is pending; otherwise
  // pending_event keeps whatever the runs left in it.
  if (rc_in_progress == 0 && rc_queued == 0 && ctxt->pending_event != ota_event_shutting_down) {
    ota_set_event(ctxt, ota_event_jobs_finished);
  }
  return 0;
}

int ota_process_state_reset_connection(ota_context* ctxt) {
  while (!ota_mqtt_is_connected(ctxt)) {
    // A result of 1 triggers a reconnect attempt, 0 simply tests the connection again, and any
    // other value ends the agent.
    int w = ota_timed_sem_wait(&ctxt->sem_connect, 30);
    if (w == 1) {
      int rc = ota_mqtt_reconnect(ctxt);
      // A failed reconnect is only logged, and the loop keeps waiting.
      if (rc != MOSQ_ERR_SUCCESS) {
        OTA_FATAL("Failed to reconnect, Mosquitto error: %s (%d)\n", mosquitto_strerror(rc), rc);
      }
    } else if (w != 0) {
      OTA_FATAL("Error waiting on connection semaphore %d\n", w);
      ota_set_event(ctxt, ota_event_shutting_down);
      return 0;
    }
  }
  // Reached only once ota_mqtt_is_connected reports a link, which may already be gone by the time
  // the subscription is made.
  int rc = ota_mqtt_set_general_subscriptions(ctxt);
  if (rc == 0) {
    ota_set_event(ctxt, ota_event_connected);
  } else if (rc > 0 || rc == OTA_ERR_TIMED_OUT) {
    // Any MQTT library failure (the link dropped again, no connection) is
    // retried like a lost link; only the agent's own failures end it.
    OTA_FATAL("Failed to set general subscriptions %d\n", rc);
  } else {
    // Negative codes other than OTA_ERR_TIMED_OUT are the agent's own failures and end it.
    OTA_FATAL("Error while setting general subscriptions %d\n", rc);
    ota_set_event(ctxt, ota_event_shutting_down);
  }
  return 0;
}

// Sets no event, so this state's work only records the state again.
int ota_process_state_shutting_down(ota_context* ctxt) {
  ctxt->current_state = ota_state_shutting_down;
  return 0;
}

int ota_process_new_state(ota_context* ctxt) {
  const int32_t state = ctxt->current_state;
  OTA_INFO("Process state: %s\n", ota_state_name(state));
  switch (state) {
    case ota_state_wait_for_notification:
      return ota_process_state_wait_for_notification(ctxt);
    case ota_state_query_all_jobs:
      return ota_process_state_query_all_jobs(ctxt);
    case ota_state_processing_jobs:
      return ota_process_state_processing_jobs(ctxt);
    case ota_state_reset_connection:
      return ota_process_state_reset_connection(ctxt);
    case ota_state_shutting_down:
      return ota_process_state_shutting_down(ctxt);
    default:
      // ota_state_init reaches this branch, because init has no work of its own.
      OTA_FATAL("Unsupported current state %s", ota_state_name(state));
      return OTA_ERR_INVALID;
  }
}

}  // namespace ota
