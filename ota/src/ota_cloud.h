// The MQTT client set-up, its callbacks and the cloud job protocol.
#pragma once

#include <functional>

#include "ota/src/ota_config.h"

struct mosquitto_message;

namespace ota {

constexpr const char* OTA_JOB_PREFIX = "DuskwillowUpdateJob_";

int init_mqtt_client(ota_context* ctxt);
int ota_init_mqtt(ota_context* ctxt);
// Stops the agent's MQTT thread (if it runs) and destroys the client.
void destroy_mqtt_client(ota_context* ctxt);

// The agent's own thread drives the MQTT library: it runs its loop, the
// automatic reconnection after a lost link, and every connect, reconnect and
// disconnect request, so those calls never race the library's network code.
int ota_mqtt_loop_start(ota_context* ctxt);
void ota_mqtt_loop_stop(ota_context* ctxt);
// Runs fn on the MQTT thread and returns its result (directly when none runs).
int ota_mqtt_loop_call(ota_context* ctxt, const std::function<int()>& fn);
// After a connect request the thread reconnects by itself after a lost link;
// after a disconnect request it does not.
void ota_mqtt_loop_auto_reconnect(ota_context* ctxt, bool on);

void connect_callback(struct mosquitto* mosq, void* obj, int rc);
void publish_callback(struct mosquitto* mosq, void* obj, int mid);
void subscribe_callback(struct mosquitto* mosq, void* obj, int mid, int qos_count,
                        const int* granted_qos);
void unsubscribe_callback(struct mosquitto* mosq, void* obj, int mid);
void disconnect_callback(struct mosquitto* mosq, void* obj, int rc);
void log_callback(struct mosquitto* mosq, void* obj, int level, const char* text);
void message_callback(struct mosquitto* mosq, void* obj, const struct mosquitto_message* msg);
void received_single_job(ota_context* ctxt, const void* payload, int len);

int init_general_job_topics(ota_context* ctxt);
int free_general_job_topics(ota_context* ctxt);
int set_job_topics(ota_context* ctxt);
void clean_job_topics(ota_context* ctxt);
int ota_mqtt_set_general_subscriptions(ota_context* ctxt);
int set_job_subscriptions(ota_context* ctxt);
int remove_job_subscriptions(ota_context* ctxt);
int request_pending_jobs(ota_context* ctxt);

// Whether a job summary names an update job of this agent (prefix and a safe id).
bool is_ota_job(const cJSON* summary);
int identify_nr_ota_jobs(ota_context* ctxt, const char* array_name, int* count);
int run_job_type(ota_context* ctxt, const char* array_name);
int process_single_job(ota_context* ctxt);
int get_single_job_info(ota_context* ctxt);
int create_job_response(ota_context* ctxt, const char* status);
void strip_invisible(char* text);

void process_jobs(ota_context* ctxt);

}  // namespace ota
