// The job state machine: transitions and the work of each state.
#pragma once

#include "ota/src/ota_config.h"

namespace ota {

// Returns 0 after moving current_state for an accepted state and event pair; otherwise it returns
// OTA_ERR_INVALID and leaves the state as it was.
int ota_transition_state(ota_context* ctxt, int32_t event);
int transition_from_ota_state_init(ota_context* ctxt, int32_t event);
int transition_from_wait_for_notification(ota_context* ctxt, int32_t event);
int transition_from_query_all_jobs(ota_context* ctxt, int32_t event);
int transition_from_processing_jobs(ota_context* ctxt, int32_t event);
int transition_from_reset_connection(ota_context* ctxt, int32_t event);

// Runs the work of current_state, which may record the next event in pending_event; ota_state_init
// has no work and returns OTA_ERR_INVALID.
int ota_process_new_state(ota_context* ctxt);
int ota_process_state_wait_for_notification(ota_context* ctxt);
int ota_process_state_query_all_jobs(ota_context* ctxt);
int ota_process_state_processing_jobs(ota_context* ctxt);
int ota_process_state_reset_connection(ota_context* ctxt);
int ota_process_state_shutting_down(ota_context* ctxt);

}  // namespace ota
