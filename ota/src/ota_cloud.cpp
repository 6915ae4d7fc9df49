/*
 * Runs the agent's MQTT side. One loop thread owns the client's network loop and serves connection
 * requests handed to it. The callbacks it fires record link state, wake the main thread through
 * semaphores and the acked condition variable, and file job lists and job documents into the
 * context under job_lock. The job side builds topics from the thing name and job id, and parses
 * the stored list with cJSON. For each update job it fetches the document, processes it and
 * publishes SUCCEEDED or FAILED. init_mqtt_client precedes ota_mqtt_loop_start, and
 * destroy_mqtt_client stops the thread before destroying the client.
 */
#include "ota/src/ota_cloud.h"

#include <cjson/cJSON.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <thread>

#include "ota/src/ota_mqtt.h"
#include "ota/src/ota_parse_vexil_job.h"
#include "ota/src/ota_state.h"

namespace ota {

namespace {

using CharPtr = std::unique_ptr<char, decltype(&free)>;
using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Delay between the automatic reconnection attempts after a lost link, as the
// library's own network thread would wait by default.
constexpr auto kReconnectDelay = std::chrono::seconds(1);
// Upper bound in ms on each mosquitto_loop pass, so a queued request or stop waits about this long
// at most before run notices it; also the idle pause when auto-reconnect is off.
constexpr int kLoopTimeoutMs = 100;

}  // namespace

// Debian's libmosquitto crashes in its TLS code when connect or reconnect is
// called from another thread while its network thread retries a refused
// connection. This thread is the only one that drives the library's loop and
// the only one that connects, reconnects or disconnects; the main thread hands
// it those requests and waits for their result.
class MqttLoop {
 public:
  explicit MqttLoop(ota_context* ctxt) : ctxt_(ctxt) {}

  int start() {
    try {
      thread_ = std::thread(&MqttLoop::run, this);
    } catch (const std::system_error& e) {
      // A failed spawn arrives as std::system_error; its code is returned, or MOSQ_ERR_UNKNOWN
      // when that code is zero, so a failure never reads as 0.
      return e.code().value() ? e.code().value() : MOSQ_ERR_UNKNOWN;
    }
    return 0;
  }

  // stop_ is set under mu_ so that run and every caller blocked in call see it; a waiting call
  // returns MOSQ_ERR_NO_CONN unless its result is already in, and join waits for the current loop
  // pass or request to end.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Hands fn to the loop thread and blocks until it has run there. Only one request is in flight:
  // later callers wait at the first wait until request_ is cleared. fn stays on the caller's
  // stack, so only its address is stored.
  int call(const std::function<int()>& fn) {
    // From the loop thread itself, e.g. inside a callback, fn runs at once, because queuing it
    // would wait on the very thread that must serve it.
    if (std::this_thread::get_id() == thread_.get_id()) return fn();
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return request_ == nullptr || stop_; });
    if (stop_) return MOSQ_ERR_NO_CONN;
    request_ = &fn;
    done_ = false;
    cv_.notify_all();
    // If stop comes before run sets done_, the call reports MOSQ_ERR_NO_CONN instead of a result.
    cv_.wait(lock, [&] { return done_ || stop_; });
    int result = done_ ? result_ : MOSQ_ERR_NO_CONN;
    // The caller clears request_ itself: until this point done_ stays true, so run's check
    // request_ && !done_ fails and the request is never run twice; the notify lets the next caller
    // in.
    request_ = nullptr;
    done_ = false;
    cv_.notify_all();
    return result;
  }

  // Loop thread only.
  void set_auto_reconnect(bool on) { auto_reconnect_ = on; }

 private:
  // True while run has work besides the network, either stopping or a request not yet served;
  // run's waits end early on it.
  bool has_work() const { return stop_ || (request_ && !done_); }

  // With TLS the library keeps retrying its handshake on a socket whose TCP
  // connection was refused or closed, spinning until the keepalive runs out.
  // Such an attempt is over: it is retried like a lost link.
  bool attempt_dead() const {
    // An up link, set by connect_callback, means the handshake finished, so the attempt is alive.
    if (ctxt_->link_up) return false;
    int fd = mosquitto_socket(ctxt_->mqtt_client);
    // With no socket yet there is nothing to judge, and the attempt goes on.
    if (fd < 0) return false;
    struct tcp_info info;
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // A socket still connecting (SYN_SENT) or connected counts as alive; any other state, such as
    // closed after a refusal, ends the attempt.
    return info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_SYN_SENT;
  }

  // Alternates between serving one request and one mosquitto_loop pass. mu_ is released around
  // both so that callers can queue and stop can be set meanwhile, and it is retaken before shared
  // fields are read.
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      if (request_ && !done_) {
        const std::function<int()>* fn = request_;
        // fn may connect or block inside the library; holding mu_ through it would stall every
        // caller and stop.
        lock.unlock();
        int rc = (*fn)();
        lock.lock();
        result_ = rc;
        done_ = true;
        cv_.notify_all();
        // Rechecks stop and requests before polling again.
        continue;
      }
      lock.unlock();
      // Handles at most one packet and waits up to kLoopTimeoutMs for socket activity.
      int rc = mosquitto_loop(ctxt_->mqtt_client, kLoopTimeoutMs, 1);
      lock.lock();
      // A successful pass just loops again, unless auto-reconnect is on and the attempt is dead;
      // then it is handled like a lost link.
      if (rc == MOSQ_ERR_SUCCESS && !(auto_reconnect_ && attempt_dead())) continue;
      if (!auto_reconnect_) {
        // Without auto-reconnect an error only pauses kLoopTimeoutMs so that the loop does not
        // spin; reconnecting is left to requests.
        cv_.wait_for(lock, std::chrono::milliseconds(kLoopTimeoutMs), [&] { return has_work(); });
        continue;
      }
      // Waits kReconnectDelay before retrying. A request or stop arriving first ends the wait and
      // is served, and the retry moves to a later pass. Example: link lost at t=0 with nothing
      // queued, reconnect_async at about t=1s.
      if (cv_.wait_for(lock, kReconnectDelay, [&] { return has_work(); })) continue;
      lock.unlock();
      // Starts a new attempt without blocking; its outcome shows in connect_callback or in the
      // next pass's return code.
      mosquitto_reconnect_async(ctxt_->mqtt_client);
      lock.lock();
    }
  }

  ota_context* ctxt_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Points at the blocked caller's function, valid only while that caller waits in call; null when
  // nothing is queued.
  const std::function<int()>* request_ = nullptr;
  // Set by run once request_ has run; together with result_ it carries the outcome back to call.
  bool done_ = false;
  int result_ = 0;
  bool stop_ = false;
  // Written by set_auto_reconnect and read by run, both on the loop thread, which is why mu_ does
  // not guard it.
  bool auto_reconnect_ = false;
};

// A second loop for one context is refused with MOSQ_ERR_INVAL. An allocation failure gives
// MOSQ_ERR_NOMEM, and a thread that fails to start leaves mqtt_loop null.
int ota_mqtt_loop_start(ota_context* ctxt) {
  if (ctxt->mqtt_loop) return MOSQ_ERR_INVAL;
  auto* loop = new (std::nothrow) MqttLoop(ctxt);
  if (!loop) return MOSQ_ERR_NOMEM;
  int rc = loop->start();
  if (rc != 0) {
    delete loop;
    return rc;
  }
  ctxt->mqtt_loop = loop;
  return 0;
}

// The thread is joined before the object is deleted, so run never touches a freed MqttLoop; a
// repeated call finds null and returns.
void ota_mqtt_loop_stop(ota_context* ctxt) {
  if (!ctxt->mqtt_loop) return;
  ctxt->mqtt_loop->stop();
  delete ctxt->mqtt_loop;
  ctxt->mqtt_loop = nullptr;
}

// With no loop thread, fn runs directly on the caller.
int ota_mqtt_loop_call(ota_context* ctxt, const std::function<int()>& fn) {
  return ctxt->mqtt_loop ? ctxt->mqtt_loop->call(fn) : fn();
}

// Does nothing when no loop runs.
void ota_mqtt_loop_auto_reconnect(ota_context* ctxt, bool on) {
  if (ctxt->mqtt_loop) ctxt->mqtt_loop->set_auto_reconnect(on);
}

// Creates the client with the context as user data, which every callback casts back. Each failure
// undoes the earlier steps and leaves mqtt_client null.
int init_mqtt_client(ota_context* ctxt) {
  mosquitto_lib_init();
  // A null id with clean_session true makes the library choose a random client id.
  ctxt->mqtt_client = mosquitto_new(nullptr, true, ctxt);
  if (!ctxt->mqtt_client) {
    OTA_FATAL("Failed to initialize MQTT instance\n");
    mosquitto_lib_cleanup();
    return OTA_ERR_INVALID;
  }
  // Other threads publish and subscribe while the loop thread runs the socket.
  mosquitto_threaded_set(ctxt->mqtt_client, true);
  OTA_INFO("Setting TLS properties:\n");
  OTA_INFO("Paths:\n Root CA: %s\n Certificate: %s\n Private Key: %s\n", ctxt->root_ca_path,
           ctxt->cert_path, ctxt->key_path);
  OTA_INFO("Endpoint:%s\n", ctxt->iot_host);
  // The server is checked against root_ca_path, and the client presents cert_path and key_path
  // with no password callback.
  int rc = mosquitto_tls_set(ctxt->mqtt_client, ctxt->root_ca_path, nullptr, ctxt->cert_path,
                             ctxt->key_path, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    OTA_FATAL("Failed to set TLS parameters ret %d\n", rc);
    mosquitto_destroy(ctxt->mqtt_client);
    ctxt->mqtt_client = nullptr;
    mosquitto_lib_cleanup();
    return OTA_ERR_INVALID;
  }
  OTA_INFO("Setting callbacks\n");
  // These fire from mosquitto_loop, which only the loop thread runs once it has started.
  mosquitto_connect_callback_set(ctxt->mqtt_client, connect_callback);
  mosquitto_message_callback_set(ctxt->mqtt_client, message_callback);
  mosquitto_publish_callback_set(ctxt->mqtt_client, publish_callback);
  mosquitto_subscribe_callback_set(ctxt->mqtt_client, subscribe_callback);
  mosquitto_unsubscribe_callback_set(ctxt->mqtt_client, unsubscribe_callback);
  mosquitto_disconnect_callback_set(ctxt->mqtt_client, disconnect_callback);
  mosquitto_log_callback_set(ctxt->mqtt_client, log_callback);
  return 0;
}

// Creates the client, then the thread that polls it; if the thread cannot start, the client is
// destroyed again and rc is passed up.
int ota_init_mqtt(ota_context* ctxt) {
  int rc = init_mqtt_client(ctxt);
  if (rc != 0) {
    OTA_FATAL("Failed to initialize mqtt client ret %d\n", rc);
    return rc;
  }
  OTA_INFO("Starting Network Polling loop\n");
  rc = ota_mqtt_loop_start(ctxt);
  if (rc != 0) {
    OTA_FATAL("Failed to start mqtt polling thread ret %d\n", rc);
    destroy_mqtt_client(ctxt);
    return rc;
  }
  return 0;
}

// Stops the loop thread before destroying the client it polls. Library cleanup runs only when a
// client exists, pairing it with init; link_up is cleared either way.
void destroy_mqtt_client(ota_context* ctxt) {
  ota_mqtt_loop_stop(ctxt);
  if (ctxt->mqtt_client) {
    mosquitto_destroy(ctxt->mqtt_client);
    ctxt->mqtt_client = nullptr;
    mosquitto_lib_cleanup();
  }
  ctxt->link_up = false;
}

// rc 0 is a successful connection: link_up is set before sem_post so that the woken waiter sees
// it. Other codes only log and leave link_up unchanged.
void connect_callback(struct mosquitto*, void* obj, int rc) {
  auto* ctxt = static_cast<ota_context*>(obj);
  OTA_INFO("Connect callback, rc %d\n", rc);
  // The user data is always the context: anything else is memory corruption.
  if (validate_ota_ctxt(ctxt) != 0) abort();
  if (rc == 0) {
    ctxt->link_up = true;
    sem_post(&ctxt->sem_connect);
  } else {
    OTA_ERROR("Failed to connect to IOT cloud\n");
  }
}

// acked_mid holds the last acknowledged message id, written under ack_lock and announced on acked
// for a publisher waiting on its id.
void publish_callback(struct mosquitto*, void* obj, int mid) {
  auto* ctxt = static_cast<ota_context*>(obj);
  OTA_DEBUG("Successfully published msg %d\n", mid);
  {
    std::lock_guard<std::mutex> lock(ctxt->ack_lock);
    ctxt->acked_mid = mid;
  }
  ctxt->acked.notify_all();
}

void subscribe_callback(struct mosquitto*, void* obj, int mid, int, const int*) {
  OTA_DEBUG("Successfully subscribed to topic, mid %d\n", mid);
  sem_post(&static_cast<ota_context*>(obj)->sem_subscribe);
}

void unsubscribe_callback(struct mosquitto*, void* obj, int) {
  OTA_DEBUG("Successfully unsubscribed from topic\n");
  sem_post(&static_cast<ota_context*>(obj)->sem_unsubscribe);
}

void disconnect_callback(struct mosquitto*, void* obj, int rc) {
  auto* ctxt = static_cast<ota_context*>(obj);
  OTA_DEBUG("Successfully disconnected msg %d\n", rc);
  // Clears link_up, then takes and drops ack_lock before notifying, so that a waiter checking
  // link_up under that lock cannot miss the wakeup between its check and its wait.
  ctxt->link_up = false;
  {
    // A waiter has either not yet looked at the link or is already waiting.
    std::lock_guard<std::mutex> lock(ctxt->ack_lock);
  }
  ctxt->acked.notify_all();
  // rc 0 is a requested disconnect and wakes its waiter. An unexpected one while waiting for
  // notifications wakes that wait so the state machine sees the loss.
  if (rc == 0) {
    sem_post(&ctxt->sem_disconnect);
  } else if (ctxt->current_state == ota_state_wait_for_notification) {
    sem_post(&ctxt->sem_job_notification);
  }
}

void log_callback(struct mosquitto*, void*, int, const char* text) {
  OTA_TRACE("%s\n", text);
}

namespace {

// A null filter, meaning a topic not yet built, matches nothing, and a matching error counts as no
// match.
bool topic_is(const char* filter, const char* topic) {
  bool match = false;
  return filter && ota_mqtt_topic_matches_sub(filter, topic, &match) == MOSQ_ERR_SUCCESS && match;
}

// Its lines carry the name of the caller, the message callback.
void copy_job_list(ota_context* ctxt, const mosquitto_message* msg, const char* func) {
  // A list is kept only while querying all jobs and only when none is stored yet, so an empty
  // jobs_json means no list and a second reply is ignored.
  if (ctxt->current_state != ota_state_query_all_jobs || ctxt->jobs_json[0] != '\0') {
    ota_log(OTA_LOG_INFO, func, "Unexpected message in state %d\n",
            static_cast<int>(ctxt->current_state));
    return;
  }
  // Cutting a job list would lose jobs or break its JSON: drop it whole.
  if (msg->payloadlen >= OTA_JOBS_JSON_SIZE) {
    ota_log(OTA_LOG_ERROR, func, "Job list of %d bytes does not fit into %d bytes, dropped\n",
            msg->payloadlen, OTA_JOBS_JSON_SIZE - 1);
    return;
  }
  ota_log(OTA_LOG_INFO, func, "Copying Jobs\n");
  // The size check above keeps one byte for the terminator, so with size N the longest list kept
  // is N-1 bytes; the payload itself carries no terminator, so one is written after it.
  memcpy(ctxt->jobs_json, msg->payload, msg->payloadlen);
  ctxt->jobs_json[msg->payloadlen] = '\0';
  if (ota_json_holds_nul(ctxt->jobs_json)) {
    ota_log(OTA_LOG_ERROR, func,
            "Job list holds a NUL (\\u0000): every text that holds one is ignored, and a job "
            "whose id holds one is not an update job\n");
  }
  // Posted only once the list is complete and terminated.
  sem_post(&ctxt->sem_job_list);
}

}  // namespace

// Keeps one copy of the job document per job: while job_json_txt is set, a later arrival is
// ignored. Runs under job_lock from message_callback.
void received_single_job(ota_context* ctxt, const void* payload, int len) {
  ota_job* job = ctxt->current_job;
  if (!job) {
    OTA_ERROR("Job is null!\n");
    return;
  }
  OTA_TRACE("Received single job info\n");
  if (job->job_json_txt) {
    OTA_INFO("Job already in progress\n");
    return;
  }
  OTA_TRACE("Allocating current job json txt\n");
  // len + 1 makes room for the terminator; an empty payload becomes a one-byte empty string.
  char* copy = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
  if (!copy) {
    OTA_FATAL("Could not allocate memory\n");
    // Running out of memory here ends the process at once with code 12, without unwinding.
    _exit(12);
  }
  memcpy(copy, payload, static_cast<size_t>(len));
  copy[len] = '\0';
  job->job_json_txt = copy;
  // Posted only after job_json_txt is set, which is what get_single_job_info waits for.
  sem_post(&ctxt->sem_single_job);
}

// Routes by topic under job_lock, which guards topics and current_job against the main thread.
// Messages on unknown topics are dropped without a word, and each branch checks the state so that
// stray replies do not disturb another phase.
void message_callback(struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
  auto* ctxt = static_cast<ota_context*>(obj);
  OTA_DEBUG("Received msg: '%.*s' for topic '%s'\n", msg->payloadlen,
            static_cast<const char*>(msg->payload), msg->topic);
  std::lock_guard<std::mutex> lock(ctxt->job_lock);
  if (topic_is(ctxt->topic_get_accepted, msg->topic)) {
    copy_job_list(ctxt, msg, __func__);
  } else if (topic_is(ctxt->topic_job_update_accepted, msg->topic)) {
    OTA_TRACE("Job accepted topic: %s\n", msg->topic);
    if (ctxt->current_state == ota_state_processing_jobs) {
      received_single_job(ctxt, msg->payload, msg->payloadlen);
    } else {
      OTA_INFO("Unexpected single job topic in state %d\n", static_cast<int>(ctxt->current_state));
    }
  } else if (topic_is(ctxt->topic_notify, msg->topic)) {
    if (ctxt->current_state == ota_state_wait_for_notification) {
      sem_post(&ctxt->sem_job_notification);
    } else {
      OTA_INFO("Job currently in progress state %d.\n", static_cast<int>(ctxt->current_state));
    }
  }
}

// Refuses to run while topic_thing exists. topic_thing is built first because the others extend
// it; for thing dev1, notify becomes "$kvo/things/dev1/jobs/notify". Any null result gives
// OTA_ERR_NO_MEMORY.
int init_general_job_topics(ota_context* ctxt) {
  std::lock_guard<std::mutex> lock(ctxt->job_lock);
  if (ctxt->topic_thing) {
    OTA_FATAL("Base name is not NULL\n");
    return OTA_ERR_OTHER;
  }
  ctxt->topic_thing = concat_strings(2, "$kvo/things/", ctxt->thing_name_ptr);
  ctxt->topic_notify = concat_strings(2, ctxt->topic_thing, "/jobs/notify");
  ctxt->topic_get = concat_strings(2, ctxt->topic_thing, "/jobs/get");
  ctxt->topic_get_accepted = concat_strings(2, ctxt->topic_thing, "/jobs/get/accepted");
  ctxt->topic_jobs_prefix = concat_strings(2, ctxt->topic_thing, "/jobs/");
  if (!ctxt->topic_thing || !ctxt->topic_notify || !ctxt->topic_get || !ctxt->topic_get_accepted ||
      !ctxt->topic_jobs_prefix) {
    return OTA_ERR_NO_MEMORY;
  }
  return 0;
}

// Each topic is nulled after free, so a repeated call is harmless and init_general_job_topics can
// run again.
int free_general_job_topics(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  std::lock_guard<std::mutex> lock(ctxt->job_lock);
  for (char** t : {&ctxt->topic_thing, &ctxt->topic_notify, &ctxt->topic_get,
                   &ctxt->topic_get_accepted, &ctxt->topic_jobs_prefix}) {
    free(*t);
    *t = nullptr;
  }
  return 0;
}

// Rebuilds the per-job topics from topic_jobs_prefix and the job id, freeing the old ones first.
// Example: prefix "$kvo/things/dev1/jobs/" and id <id> give ".../jobs/<id>/update" and
// ".../jobs/<id>/update/accepted".
int set_job_topics(ota_context* ctxt) {
  std::lock_guard<std::mutex> lock(ctxt->job_lock);
  if (!ctxt->current_job || !ctxt->current_job->job_id_str) return OTA_ERR_INVALID;
  const char* id = ctxt->current_job->job_id_str;
  free(ctxt->topic_job_update_accepted);
  free(ctxt->topic_job_update);
  ctxt->topic_job_update_accepted =
      concat_strings(3, ctxt->topic_jobs_prefix, id, "/update/accepted");
  ctxt->topic_job_update = concat_strings(3, ctxt->topic_jobs_prefix, id, "/update");
  if (!ctxt->topic_job_update_accepted || !ctxt->topic_job_update) return OTA_ERR_NO_MEMORY;
  return 0;
}

// Nulling after free makes topic_is in message_callback see no per-job topic.
void clean_job_topics(ota_context* ctxt) {
  std::lock_guard<std::mutex> lock(ctxt->job_lock);
  free(ctxt->topic_job_update_accepted);
  free(ctxt->topic_job_update);
  ctxt->topic_job_update_accepted = nullptr;
  ctxt->topic_job_update = nullptr;
}

// Subscribes to notifications and then to the job-list reply, stopping at the first failure.
int ota_mqtt_set_general_subscriptions(ota_context* ctxt) {
  for (const char* topic : {ctxt->topic_notify, ctxt->topic_get_accepted}) {
    int rc = ota_mqtt_subscribe_sync(ctxt, topic);
    if (rc != 0) {
      OTA_FATAL("Failed to register to topic %s, ret:%d\n", topic, rc);
      return rc;
    }
  }
  return 0;
}

int set_job_subscriptions(ota_context* ctxt) {
  int rc = ota_mqtt_subscribe_sync(ctxt, ctxt->topic_job_update_accepted);
  if (rc != 0) OTA_ERROR("Failed to subscribe to job topic\n");
  return rc;
}

int remove_job_subscriptions(ota_context* ctxt) {
  int rc = ota_mqtt_unsubscribe_sync(ctxt, ctxt->topic_job_update_accepted);
  if (rc != 0) OTA_ERROR("Failed to unsubscribe from topics ret %d\n", rc);
  return rc;
}

// The reply arrives on the get/accepted topic, where copy_job_list stores it.
int request_pending_jobs(ota_context* ctxt) {
  int rc = ota_mqtt_publish(ctxt, ctxt->topic_get, "\n", 0);
  if (rc != 0) OTA_ERROR("Failed to publish message ret: %d\n", rc);
  return rc;
}

// An update job has a string jobId that starts with OTA_JOB_PREFIX and holds only ASCII letters,
// digits, '_' and '-'; for example, the prefix followed by "a/b" fails on '/'. A null summary or a
// missing id counts as not one.
bool is_ota_job(const cJSON* summary) {
  const cJSON* id = summary ? cJSON_GetObjectItemCaseSensitive(summary, "jobId") : nullptr;
  if (!id || !cJSON_IsString(id) || !id->valuestring) return false;
  const char* text = id->valuestring;
  if (strncmp(text, OTA_JOB_PREFIX, strlen(OTA_JOB_PREFIX)) != 0) return false;
  // The id becomes part of topics: "+", "#" or "/" would widen a subscription.
  for (const char* p = text; *p; p++) {
    const char c = *p;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '-')) {
      return false;
    }
  }
  return true;
}

namespace {

// Parses the job list and finds one of its arrays (null when it has none).
int identify_ota_job_node(ota_context* ctxt, const char* array_name, JsonPtr* root,
                          const cJSON** array) {
  // The list is read several times a query: the message callback says once
  // that it holds a NUL.
  root->reset(ota_json_parse(ctxt->jobs_json, nullptr));
  if (!*root) {
    OTA_ERROR("Failed to parse json format\n");
    return OTA_ERR_INVALID;
  }
  // A list without this member leaves array null and still returns 0; callers treat that as no
  // jobs.
  OTA_INFO("Searching for job status: %s\n", array_name);
  *array = cJSON_GetObjectItemCaseSensitive(root->get(), array_name);
  return 0;
}

// Topics are cleared first and the job is destroyed after; clean_job_topics takes job_lock itself,
// and std::mutex is not recursive, so the two steps cannot share one lock scope.
void drop_current_job(ota_context* ctxt) {
  clean_job_topics(ctxt);
  std::lock_guard<std::mutex> lock(ctxt->job_lock);
  destroy_ota_job(&ctxt->current_job);
}

// Creates the job record with its id and topics; a failure leaves none. Its
// lines carry the name of the caller, which runs the jobs.
int open_job(ota_context* ctxt, const char* id, const char* func) {
  int rc = create_ota_job(ctxt);
  if (rc != 0) {
    ota_log(OTA_LOG_FATAL, func, "Failed to create job ret: %d\n", rc);
    return rc;
  }
  {
    std::lock_guard<std::mutex> lock(ctxt->job_lock);
    // Done under job_lock because message_callback reads current_job.
    ctxt->current_job->job_id_str = strdup(id);
    rc = ctxt->current_job->job_id_str ? 0 : OTA_ERR_NO_MEMORY;
  }
  // set_job_topics takes job_lock itself, so it runs only after the scope above has closed.
  if (rc == 0) rc = set_job_topics(ctxt);
  if (rc != 0) {
    ota_log(OTA_LOG_FATAL, func, "Failed to set job topics: %d\n", rc);
    // A failure after creation drops the record again, leaving current_job null.
    drop_current_job(ctxt);
  }
  return rc;
}

// Runs update jobs in array order: open, process, drop. A job that fails to open is skipped, and
// its code stays in result unless a later job overwrites it. A processing failure stops the run,
// and so does a shutting_down event, set after a platform-software job of type 1.
int run_jobs(ota_context* ctxt, const cJSON* array) {
  OTA_INFO("Found %d jobs\n", array ? cJSON_GetArraySize(array) : 0);
  int result = 0;
  const cJSON* summary = nullptr;
  cJSON_ArrayForEach(summary, array) {
    const cJSON* id_item = cJSON_GetObjectItemCaseSensitive(summary, "jobId");
    // Other entries are skipped, with a warning only for those that carry the prefix but fail the
    // character check.
    if (!is_ota_job(summary)) {
      if (cJSON_IsString(id_item) &&
          strncmp(id_item->valuestring, OTA_JOB_PREFIX, strlen(OTA_JOB_PREFIX)) == 0) {
        OTA_WARN("Skipping job with invalid job id %s\n", id_item->valuestring);
      }
      continue;
    }
    const char* id = id_item->valuestring;
    OTA_INFO("Creating job job id %s\n", id);
    result = open_job(ctxt, id, __func__);
    if (result != 0) continue;
    result = process_single_job(ctxt);
    // Dropped whether processing failed or not, so each job starts with no current_job.
    drop_current_job(ctxt);
    if (result != 0) {
      OTA_ERROR("Failed to process job ret %d\n", result);
      break;
    }
    if (ctxt->pending_event == ota_event_shutting_down) break;
  }
  return result;
}

}  // namespace

// Counts only entries that is_ota_job accepts, and a missing array gives 0; count is zeroed before
// any parsing so it holds a value on every later return.
int identify_nr_ota_jobs(ota_context* ctxt, const char* array_name, int* count) {
  if (!ctxt || !array_name || !count) return OTA_ERR_INVALID;
  *count = 0;
  JsonPtr root(nullptr, &cJSON_Delete);
  const cJSON* array = nullptr;
  int rc = identify_ota_job_node(ctxt, array_name, &root, &array);
  if (rc != 0) return rc;
  if (!array) {
    OTA_INFO("Found no OTA jobs\n");
    return 0;
  }
  const cJSON* summary = nullptr;
  cJSON_ArrayForEach(summary, array) {
    if (is_ota_job(summary)) (*count)++;
  }
  return 0;
}

// A list that does not parse ends the agent: shutting_down is set and OTA_ERR_INVALID returned. A
// missing array runs no jobs and returns 0.
int run_job_type(ota_context* ctxt, const char* array_name) {
  OTA_INFO("Processing %s jobs\n", array_name);
  JsonPtr root(nullptr, &cJSON_Delete);
  const cJSON* array = nullptr;
  int rc = identify_ota_job_node(ctxt, array_name, &root, &array);
  if (rc != 0) {
    ota_set_event(ctxt, ota_event_shutting_down);
    OTA_ERROR("Could not find queued job node: %d", rc);
    return OTA_ERR_INVALID;
  }
  return run_jobs(ctxt, array);
}

// Works in place: control bytes other than newline and tab, DEL and every byte from 0x80 up become
// spaces, so "a\rb" becomes "a b" and a multibyte UTF-8 character becomes several spaces.
void strip_invisible(char* text) {
  for (unsigned char* p = reinterpret_cast<unsigned char*>(text); *p; p++) {
    if ((*p < 0x20 && *p != '\n' && *p != '\t') || *p >= 0x7F) *p = ' ';
  }
}

// Builds {"status": status} and adds statusDetails.Log only when error_log is non-empty after
// stripping, which changes error_log itself. The text is published on the per-job update topic.
int create_job_response(ota_context* ctxt, const char* status) {
  if (!ctxt || !status) return OTA_ERR_INVALID;
  JsonPtr root(cJSON_CreateObject(), &cJSON_Delete);
  if (!root || !cJSON_AddStringToObject(root.get(), "status", status)) return OTA_ERR_INVALID;
  OTA_VERBOSE("Job status: %s, Error log: %s\n", status, ctxt->error_log);
  strip_invisible(ctxt->error_log);
  if (ctxt->error_log[0]) {
    cJSON* details = cJSON_AddObjectToObject(root.get(), "statusDetails");
    if (!details || !cJSON_AddStringToObject(details, "Log", ctxt->error_log))
      return OTA_ERR_INVALID;
    OTA_ERROR("Error Log: %s\n", ctxt->error_log);
  }
  // cJSON_Print allocates with cJSON's allocator, malloc by default, hence free.
  CharPtr text(cJSON_Print(root.get()), &free);
  if (!text) return OTA_ERR_INVALID;
  int rc = ota_mqtt_publish(ctxt, ctxt->topic_job_update, text.get(), 1);
  if (rc != 0) OTA_ERROR("Failed to publish a job response\n");
  return rc;
}

// Asks for the job document by publishing an IN_PROGRESS update that includes the document, then
// waits on sem_single_job and republishes after each backoff. A wait result of 0 means the
// document came, 2 ends with a timeout event, and any other value republishes.
int get_single_job_info(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  JsonPtr req(cJSON_CreateObject(), &cJSON_Delete);
  if (!req || !cJSON_AddStringToObject(req.get(), "includeJobDocument", "true") ||
      !cJSON_AddStringToObject(req.get(), "status", "IN_PROGRESS")) {
    return OTA_ERR_INVALID;
  }
  CharPtr text(cJSON_Print(req.get()), &free);
  if (!text) return OTA_ERR_INVALID;
  // Subscribes before the first publish, so the accepted reply cannot arrive before anyone
  // listens.
  int rc = set_job_subscriptions(ctxt);
  if (rc != 0) {
    OTA_ERROR("Failed to set job subscriptions\n");
    return rc;
  }
  uint32_t interval = 0;
  for (;;) {
    rc = ota_mqtt_publish(ctxt, ctxt->topic_job_update, text.get(), 1);
    if (rc != 0) {
      // A publish failure goes to the connection event logic, and rc keeps the error.
      set_ota_connection_event(ctxt, rc);
      break;
    }
    int w = expo_sem_wait(&ctxt->sem_single_job, &interval, OTA_BACKOFF_MAX);
    if (w == 0) break;
    if (w == 2) {
      ota_set_event(ctxt, ota_event_timeout);
      rc = OTA_ERR_TIMED_OUT;
      break;
    }
  }
  if (rc != 0) {
    OTA_ERROR("Failed to obtain single job info, %d\n", rc);
    return rc;
  }
  rc = remove_job_subscriptions(ctxt);
  if (rc != 0) OTA_ERROR("Failed to remove job subscriptions\n");
  return rc;
}

// A failed document gives a FAILED response and jobs_finished. Success gives SUCCEEDED, with
// platform software type 1 shutting the agent down afterwards and any other type finishing. The
// return code is the artifact cleanup's, not the job's.
int process_single_job(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  OTA_INFO("Processing job id %s\n", ctxt->current_job->job_id_str);
  int rc = get_single_job_info(ctxt);
  if (rc != 0) {
    OTA_ERROR("Failed to get job info for job id: %s\n", ctxt->current_job->job_id_str);
    return rc;
  }
  if (process_single_job_json(ctxt) != 0) {
    create_job_response(ctxt, "FAILED");
    ota_set_event(ctxt, ota_event_jobs_finished);
  } else {
    ota_set_event(ctxt, ctxt->current_job->platform_software == 1 ? ota_event_shutting_down
                                                                  : ota_event_jobs_finished);
    create_job_response(ctxt, "SUCCEEDED");
  }
  // Cleared only after the response has carried it, so the next job starts with an empty log.
  memset(ctxt->error_log, 0, sizeof ctxt->error_log);
  rc = remove_artifacts(ctxt);
  if (rc != 0) OTA_ERROR("Failed to clean artifacts ret %d\n", rc);
  return rc;
}

// Each pass applies pending_event to the state, clears it, then runs the new state, which may set
// the next event. A failed transition or state action forces shutting_down; after a failed
// transition that state is still processed once before the loop ends.
void process_jobs(ota_context* ctxt) {
  while (ctxt->current_state != ota_state_shutting_down) {
    if (ota_transition_state(ctxt, ctxt->pending_event) != 0) {
      ctxt->current_state = ota_state_shutting_down;
    }
    ota_set_event(ctxt, ota_event_no_event);
    if (ota_process_new_state(ctxt) != 0) ctxt->current_state = ota_state_shutting_down;
  }
}

}  // namespace ota
