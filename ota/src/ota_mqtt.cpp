/*
 * Wraps the mosquitto client for the agent. Connect, reconnect and disconnect go through
 * ota_mqtt_loop_call and switch auto-reconnect on or off; subscribe, unsubscribe and publish call
 * the library directly. Each _sync variant issues its request and then waits on its own semaphore
 * in ctxt, repeating the request until the semaphore is posted or the wait times out. Library
 * errors raise ota_event_conn_error, and timeouts raise ota_event_timeout.
 */
#include "ota/src/ota_mqtt.h"

#include <mosquitto.h>
#include <string.h>

#include <chrono>
#include <mutex>

#include "ota/src/ota_cloud.h"

namespace ota {

int ota_mqtt_connect(ota_context* ctxt, const char* host, int port, int keepalive) {
  return ota_mqtt_loop_call(ctxt, [=] {
    // link_up is cleared before the attempt, so is_connected and wait_published see the link as
    // down until it is set again.
    ctxt->link_up = false;
    int rc = mosquitto_connect_async(ctxt->mqtt_client, host, port, keepalive);
    ota_mqtt_loop_auto_reconnect(ctxt, true);
    return rc;
  });
}

int ota_mqtt_reconnect(ota_context* ctxt) {
  OTA_INFO("Explicitly reconnecting\n");
  return ota_mqtt_loop_call(ctxt, [=] {
    ctxt->link_up = false;
    int rc = mosquitto_reconnect_async(ctxt->mqtt_client);
    ota_mqtt_loop_auto_reconnect(ctxt, true);
    return rc;
  });
}

int ota_mqtt_disconnect(ota_context* ctxt) {
  OTA_INFO("Disconnecting\n");
  return ota_mqtt_loop_call(ctxt, [=] {
    // Auto-reconnect is switched off first, so the client does not dial back in.
    ota_mqtt_loop_auto_reconnect(ctxt, false);
    return mosquitto_disconnect(ctxt->mqtt_client);
  });
}

int ota_mqtt_subscribe(ota_context* ctxt, const char* topic) {
  OTA_INFO("Subscribing to topic: %s\n", topic);
  return mosquitto_subscribe(ctxt->mqtt_client, nullptr, topic, 0);
}

int ota_mqtt_unsubscribe(ota_context* ctxt, const char* topic) {
  OTA_INFO("Unsubscribing from topic %s\n", topic);
  return mosquitto_unsubscribe(ctxt->mqtt_client, nullptr, topic);
}

int ota_mqtt_publish(ota_context* ctxt, const char* topic, const char* text, int length_flag) {
  ctxt->publish_mid++;
  OTA_DEBUG("Publishing on topic:%s message: %s, mid:%d\n", topic, text, ctxt->publish_mid);
  // With length_flag zero the terminating NUL is sent too: "\n" goes out as 2 bytes, or as 1 byte
  // with a nonzero flag.
  int len = static_cast<int>(strlen(text)) + (length_flag ? 0 : 1);
  // QoS 1, not retained. mosquitto stores the message id in publish_mid, which
  // ota_mqtt_wait_published waits on.
  int rc = mosquitto_publish(ctxt->mqtt_client, &ctxt->publish_mid, topic, len, text, 1, false);
  if (rc != MOSQ_ERR_SUCCESS) set_ota_connection_event(ctxt, rc);
  return rc;
}

int ota_mqtt_topic_matches_sub(const char* filter, const char* topic, bool* result) {
  return mosquitto_topic_matches_sub(filter, topic, result);
}

void set_ota_connection_event(ota_context* ctxt, int code) {
  if (code == 0) return;
  OTA_FATAL("Mosquitto error: %s (%d)\n", mosquitto_strerror(code), code);
  ota_set_event(ctxt, ota_event_conn_error);
}

int ota_mqtt_is_connected(ota_context* ctxt) {
  int connected = ctxt->link_up.load() ? 1 : 0;
  OTA_INFO("OTA Connection status %d\n", connected);
  return connected;
}

namespace {

template <typename Call>
int sync_op(ota_context* ctxt, sem_t* sem, uint32_t interval, Call call) {
  for (;;) {
    int rc = call();
    if (rc != MOSQ_ERR_SUCCESS) {
      set_ota_connection_event(ctxt, rc);
      return rc;
    }
    // 0 means the semaphore was posted, and 2 ends the operation as timed out; any other result
    // repeats the call. With a first interval of 10 and a maximum of 30, the test sees waits of 10
    // and 20 s before the timeout.
    int w = expo_sem_wait(sem, &interval, OTA_BACKOFF_MAX);
    if (w == 0) return 0;
    if (w == 2) {
      ota_set_event(ctxt, ota_event_timeout);
      return OTA_ERR_TIMED_OUT;
    }
  }
}

}  // namespace

int ota_mqtt_connect_sync(ota_context* ctxt) {
  OTA_INFO("Attempting to connect\n");
  return sync_op(ctxt, &ctxt->sem_connect, OTA_CONNECT_FIRST_INTERVAL, [=] {
    return ota_mqtt_connect(ctxt, ctxt->iot_host, OTA_MQTT_PORT, OTA_MQTT_KEEPALIVE);
  });
}

int ota_mqtt_subscribe_sync(ota_context* ctxt, const char* topic) {
  return sync_op(ctxt, &ctxt->sem_subscribe, 0, [=] { return ota_mqtt_subscribe(ctxt, topic); });
}

int ota_mqtt_unsubscribe_sync(ota_context* ctxt, const char* topic) {
  return sync_op(ctxt, &ctxt->sem_unsubscribe, 0,
                 [=] { return ota_mqtt_unsubscribe(ctxt, topic); });
}

int ota_mqtt_disconnect_sync(ota_context* ctxt) {
  return sync_op(ctxt, &ctxt->sem_disconnect, 0, [=] { return ota_mqtt_disconnect(ctxt); });
}

int ota_mqtt_wait_published(ota_context* ctxt, uint32_t seconds) {
  std::unique_lock<std::mutex> lock(ctxt->ack_lock);
  // The id is read under the lock, so later publishes are not waited for.
  const int32_t mid = ctxt->publish_mid;
  // The broker acknowledges QoS 1 messages in the order it received them.
  ctxt->acked.wait_for(lock, std::chrono::seconds(seconds),
                       [&] { return ctxt->acked_mid == mid || !ctxt->link_up; });
  if (ctxt->acked_mid == mid) return 0;
  // A dropped link ends the wait early, since no acknowledgement can follow.
  return ctxt->link_up ? OTA_ERR_TIMED_OUT : MOSQ_ERR_NO_CONN;
}

}  // namespace ota
