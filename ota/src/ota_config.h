// The agent's one context, its log line, waits and configuration file.
#pragma once

#include <semaphore.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>

struct mosquitto;
struct cJSON;

namespace ota {

// The agent's own failures: negative, beside the system error numbers, MQTT
// library codes and exit statuses that its operations pass on as they are
// (positive).
constexpr int OTA_ERR_OTHER = -EPERM;
// Something required is absent or differs: an empty thing name, the archive
// missing after the download, a digest mismatch.
constexpr int OTA_ERR_NOT_FOUND = -ENOENT;
constexpr int OTA_ERR_NO_MEMORY = -ENOMEM;
constexpr int OTA_ERR_EXISTS = -EEXIST;
// An invalid argument, an unsupported event or state, a JSON text or member
// not as required.
constexpr int OTA_ERR_INVALID = -EINVAL;
constexpr int OTA_ERR_TIMED_OUT = -ETIMEDOUT;
// Exit statuses and the job service's error texts carry these values.
static_assert(OTA_ERR_OTHER == -1 && OTA_ERR_NOT_FOUND == -2 && OTA_ERR_NO_MEMORY == -12 &&
              OTA_ERR_EXISTS == -17 && OTA_ERR_INVALID == -22 && OTA_ERR_TIMED_OUT == -110);

constexpr int OTA_PATH_SIZE = 4096;
constexpr int OTA_JOBS_JSON_SIZE = 65535;
constexpr int OTA_ERROR_LOG_SIZE = 1024;
constexpr int OTA_MD5_TEXT_SIZE = 129;
constexpr uint32_t OTA_CTXT_MAGIC = 0x6169726cU;
constexpr long OTA_CONFIG_WARN_SIZE = 0x80000;

enum ota_state_type : int32_t {
  ota_state_init = 0,
  ota_state_wait_for_notification = 1,
  ota_state_query_all_jobs = 2,
  ota_state_processing_jobs = 3,
  ota_state_reset_connection = 4,
  ota_state_shutting_down = 5,
  ota_state_count = 6,
};

enum ota_event_type : int32_t {
  ota_event_no_event = 0,
  ota_event_conn_error = 1,
  ota_event_timeout = 2,
  ota_event_connected = 3,
  ota_event_job_list = 4,
  ota_event_jobs_finished = 5,
  ota_event_no_jobs = 6,
  ota_event_notification_received = 7,
  ota_event_shutting_down = 8,
  ota_event_unhandled_error = 9,
  ota_event_count = 10,
};

enum ota_log_level : uint32_t {
  OTA_LOG_TRACE = 0,
  OTA_LOG_DEBUG = 1,
  OTA_LOG_VERBOSE = 2,
  OTA_LOG_INFO = 3,
  OTA_LOG_WARN = 4,
  OTA_LOG_ERROR = 5,
  OTA_LOG_FATAL = 6,
  OTA_LOG_NONE = 7,
};

extern const char* const state_strings[ota_state_count];
extern const char* const event_strings[ota_event_count];
extern const char* const log_level_strings[8];

const char* ota_state_name(int32_t state);
const char* ota_event_name(int32_t event);

struct ota_job {
  int32_t platform_software;
  uint64_t artifact_bytes;
  char* artifact_uri;
  char artifact_md5[OTA_MD5_TEXT_SIZE];
  char* artifact_path;
  char* job_id_str;
  char* job_json_txt;
};

class MqttLoop;

struct ota_context {
  int32_t pipe_rd;
  int32_t pipe_wr;
  int32_t parent_pid;
  int32_t is_child;
  int32_t handover_signal;
  char* config_text;
  char config_path[OTA_PATH_SIZE];
  char exe_dir[OTA_PATH_SIZE];
  char root_ca_path[OTA_PATH_SIZE];
  char cert_path[OTA_PATH_SIZE];
  char key_path[OTA_PATH_SIZE];
  char iot_host[OTA_PATH_SIZE];
  char thing_krn[OTA_PATH_SIZE];
  char* thing_name_ptr;
  // Written by the MQTT thread only while its first byte is 0 (under job_lock);
  // read by the main thread after sem_job_list.
  char jobs_json[OTA_JOBS_JSON_SIZE];
  char packages_dir[OTA_PATH_SIZE];
  char pid_file_path[OTA_PATH_SIZE];
  char error_log[OTA_ERROR_LOG_SIZE];
  // current_job and the topic pointers: written by the main thread, read by the
  // MQTT thread's message callback; both sides hold job_lock.
  ota_job* current_job;
  char* topic_thing;
  char* topic_jobs_prefix;
  char* topic_notify;
  char* topic_get_accepted;
  char* topic_get;
  char* topic_job_update_accepted;
  char* topic_job_update;
  uint32_t magic;
  struct mosquitto* mqtt_client;
  std::atomic<int32_t> current_state;
  std::atomic<int32_t> pending_event;
  // Main thread only.
  int32_t publish_mid;
  sem_t sem_subscribe;
  sem_t sem_unsubscribe;
  sem_t sem_connect;
  sem_t sem_disconnect;
  sem_t sem_job_notification;
  sem_t sem_job_list;
  sem_t sem_single_job;
  sem_t sem_child_ready;
  std::mutex job_lock;
  // Set by the connect callback on an accepted connection, cleared by the
  // disconnect callback and before every (re)connect request.
  std::atomic<bool> link_up;
  // The id of the last publish that the broker acknowledged: written by the
  // publish callback (MQTT thread) under ack_lock; the main thread waits on
  // `acked` for its own last one. The disconnect callback wakes it too.
  std::mutex ack_lock;
  std::condition_variable acked;
  int32_t acked_mid;
  // The thread that drives the MQTT library (ota_cloud).
  MqttLoop* mqtt_loop;
};

extern ota_context ota_ctxt;

// How long the agent waits for its commands and for a predecessor. The agent
// never changes these; tests shorten them.
struct ota_wait_limits {
  // A command still running after this is ended with its process group.
  std::chrono::milliseconds child_run{std::chrono::seconds(1000)};
  // Between SIGTERM and SIGKILL to the process group of a hung command.
  std::chrono::milliseconds child_grace{std::chrono::seconds(2)};
  // Tests, one a second, for the predecessor's exit.
  int parent_exit_tests = 100;
};
extern ota_wait_limits ota_limits;
extern std::atomic<uint32_t> ota_msg_lvl;
// The log stream; null while no log file is open (lines then go to stdout).
extern FILE* log_fd;

void ota_log(uint32_t level, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define OTA_TRACE(...) ::ota::ota_log(::ota::OTA_LOG_TRACE, __func__, __VA_ARGS__)
#define OTA_DEBUG(...) ::ota::ota_log(::ota::OTA_LOG_DEBUG, __func__, __VA_ARGS__)
#define OTA_VERBOSE(...) ::ota::ota_log(::ota::OTA_LOG_VERBOSE, __func__, __VA_ARGS__)
#define OTA_INFO(...) ::ota::ota_log(::ota::OTA_LOG_INFO, __func__, __VA_ARGS__)
#define OTA_WARN(...) ::ota::ota_log(::ota::OTA_LOG_WARN, __func__, __VA_ARGS__)
#define OTA_ERROR(...) ::ota::ota_log(::ota::OTA_LOG_ERROR, __func__, __VA_ARGS__)
#define OTA_FATAL(...) ::ota::ota_log(::ota::OTA_LOG_FATAL, __func__, __VA_ARGS__)

// Whether a line of this level is written at the current level.
bool ota_log_enabled(uint32_t level);

char* concat_strings(int count, ...);

void init_ota_global_ctxt(ota_context* ctxt);
void ota_set_event(ota_context* ctxt, int32_t event);
int init_ota_semaphores(ota_context* ctxt);
int destroy_ota_semaphores(ota_context* ctxt);
int free_ota_ctxt(ota_context* ctxt);
int validate_ota_ctxt(ota_context* ctxt);

int ota_timed_sem_wait(sem_t* sem, uint32_t seconds);
int expo_sem_wait(sem_t* sem, uint32_t* interval, uint32_t max);

// Reads a symbolic link into buf and cuts it to its directory part; fails with
// ENAMETOOLONG when the target does not fit with its terminator.
int ota_read_link_dir(const char* link, char* buf, size_t size);
int find_current_path(ota_context* ctxt);
int init_relative_paths(ota_context* ctxt);
// Sets packages_dir below exe_dir and the pid file path, opens the packages
// directory once (open_packages_dir) and secures and empties it as
// remove_artifacts does: 0, -1 when it cannot be made, else the error number
// of what could not be secured or removed, after the ERROR line "Failed to
// clean artifact directory".
int prepare_packages_dir(ota_context* ctxt);
// Opens the packages directory without following a link. It is made, mode
// 0700, when absent, and in place of anything there that is not a directory
// (a link of any kind or a file, which is removed itself; the WARN line
// "Replacing ..." follows once the directory stands). Returns the descriptor,
// or -1 after the FATAL line "Failed to create artifact directory". Both lines
// carry the name of init_relative_paths, whose work this is.
int open_packages_dir(ota_context* ctxt);
// Makes the packages directory the agent's own, mode 0700 (the agent runs
// the scripts found there as root), and empties it in place, dot names
// included: no link is followed and no other mount below it is entered.
// Returns 0, -22 when packages_dir does not hold "/packages", -1 when the
// directory cannot be made, or the error number of what could not be secured
// or removed (after the "Failed to delete artifact folder" line).
int remove_artifacts(ota_context* ctxt);
// Opens `name` below dirfd (or AT_FDCWD) without following a link: only a
// regular file with one name that belongs to the agent, created with `mode`
// when absent. Returns the descriptor, or -1 with errno set and *why telling
// what made the file unsafe (null when errno says it all).
int open_own_file(int dirfd, const char* name, int flags, mode_t mode, const char** why);
// Opens the log file `name` in `dir` for appending, mode 0640, as log_fd;
// refuses a folder that other users may write to. Returns 0 or the system
// error number, *why as with open_own_file.
int open_log_file(const char* dir, const char* name, const char** why);
int load_json_config(ota_context* ctxt);
long get_file_size(const char* path);
int load_json_file(const char* path, char* buf, long size);
int parse_config(ota_context* ctxt);
int validate_config_items(ota_context* ctxt);
int get_json_string_item(const cJSON* obj, const char* name, char* buf, size_t size);
const char* get_thing_name(const char* text);
// Whether a JSON text holds the escape of a NUL, "\u0000", in a string.
bool ota_json_holds_nul(const char* text);
// Parses a JSON text (null when it is none). cJSON ends a decoded string at its
// first NUL, so "a\u0000b" would read as "a" and a member named
// "ArtifactUrl\u0000x" as "ArtifactUrl": every member or element whose name or
// text holds a NUL is dropped, so a lookup finds the document's own text or
// nothing. Each drop is an ERROR line under func's name (none when null).
cJSON* ota_json_parse(const char* text, const char* func);

}  // namespace ota
