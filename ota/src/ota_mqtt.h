// Thin MQTT wrappers and the synchronous operations with their backoff.
#pragma once

#include "ota/src/ota_config.h"

namespace ota {

constexpr int OTA_MQTT_PORT = 8883;
constexpr int OTA_MQTT_KEEPALIVE = 30;
constexpr uint32_t OTA_BACKOFF_MAX = 30;
constexpr uint32_t OTA_CONNECT_FIRST_INTERVAL = 10;

int ota_mqtt_connect(ota_context* ctxt, const char* host, int port, int keepalive);
int ota_mqtt_reconnect(ota_context* ctxt);
int ota_mqtt_disconnect(ota_context* ctxt);
int ota_mqtt_subscribe(ota_context* ctxt, const char* topic);
int ota_mqtt_unsubscribe(ota_context* ctxt, const char* topic);
int ota_mqtt_publish(ota_context* ctxt, const char* topic, const char* text, int length_flag);
int ota_mqtt_topic_matches_sub(const char* filter, const char* topic, bool* result);
void set_ota_connection_event(ota_context* ctxt, int code);
int ota_mqtt_is_connected(ota_context* ctxt);

int ota_mqtt_connect_sync(ota_context* ctxt);
int ota_mqtt_subscribe_sync(ota_context* ctxt, const char* topic);
int ota_mqtt_unsubscribe_sync(ota_context* ctxt, const char* topic);
int ota_mqtt_disconnect_sync(ota_context* ctxt);
// Waits at most `seconds` for the broker to acknowledge the last publish: 0
// once it has (or when nothing was published), MOSQ_ERR_NO_CONN when the link
// is down (the acknowledgement cannot come), -110 when the time ran out.
int ota_mqtt_wait_published(ota_context* ctxt, uint32_t seconds);

}  // namespace ota
