// airlift: the update agent.
#include <errno.h>
#include <getopt.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "ota/src/ota_cloud.h"
#include "ota/src/ota_config.h"
#include "ota/src/ota_mqtt.h"
#include "ota/src/ota_parse_vexil_job.h"
#include "ota/src/ota_update.h"

namespace ota {
namespace {

constexpr const char* kLogDir = "/var/log/duskwillow/ota/";
constexpr const char* kLogName = "dwc_ota.txt";
constexpr const char* kLogFile = "/var/log/duskwillow/ota/dwc_ota.txt";

// Start-up and shut-down are the entry point's work: their lines say so,
// whichever helper writes them.
#define MAIN_LOG(level, ...) ::ota::ota_log(::ota::level, "main", __VA_ARGS__)

void close_log() {
  if (log_fd) {
    fclose(log_fd);
    log_fd = nullptr;
  }
}

[[noreturn]] void finish(int status) {
  free_ota_ctxt(&ota_ctxt);
  close_log();
  exit(status & 0xff);
}

// Nothing to go on, else the exit status.
std::optional<int> read_options(int argc, char** argv) {
  int opt;
  while ((opt = getopt(argc, argv, "p:v")) != -1) {
    switch (opt) {
      case 'p': {
        char* end = nullptr;
        errno = 0;
        long pid = strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || errno != 0 || pid < 1 || pid > 0x7fffffff) {
          return OTA_ERR_INVALID;
        }
        ota_ctxt.parent_pid = static_cast<int32_t>(pid);
        ota_ctxt.is_child = 1;
        break;
      }
      case 'v':
        printf("Duskwillow airlift Version: %d.%d.%d\n", 1, 0, 0);
        fflush(stdout);
        return 0;
      default:
        return OTA_ERR_INVALID;
    }
  }
  return std::nullopt;
}

void load_config_or_exit() {
  int n = snprintf(ota_ctxt.config_path, sizeof ota_ctxt.config_path, "%s/../../config/config.json",
                   ota_ctxt.exe_dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof ota_ctxt.config_path) ota_ctxt.config_path[0] = 0;
  MAIN_LOG(OTA_LOG_INFO, "Looking for config path in: %s\n", ota_ctxt.config_path);
  int rc = load_json_config(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to load the config json from: %s\n", ota_ctxt.config_path);
    finish(rc);
  }
  rc = parse_config(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to parse the config json from: %s\n", ota_ctxt.config_path);
    finish(rc);
  }
  rc = validate_config_items(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to validate the config json from: %s\n", ota_ctxt.config_path);
    finish(rc);
  }
}

int start_job_loop() {
  ota_ctxt.pending_event = ota_event_connected;
  int rc = init_general_job_topics(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to initialize general topics: %d\n", rc);
    return rc;
  }
  rc = ota_mqtt_set_general_subscriptions(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to set general subscriptions: %d\n", rc);
    return rc;
  }
  rc = notify_parent(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to notify parent: %d\n", rc);
    return rc;
  }
  process_jobs(&ota_ctxt);
  return 0;
}

int run(int argc, char** argv) {
  // An inherited "ignore" would reap every child behind the runner's back.
  signal(SIGCHLD, SIG_DFL);
  init_ota_global_ctxt(&ota_ctxt);
  char mkdir_cmd[128];
  snprintf(mkdir_cmd, sizeof mkdir_cmd, "mkdir -p %s", kLogDir);
  if (run_cmd_in_shell(mkdir_cmd) != 0) {
    MAIN_LOG(OTA_LOG_ERROR, "Failed to create logfile path at %s, error: %s\n", kLogDir,
             ota_ctxt.error_log);
    return 5;
  }
  const char* why = nullptr;
  int rc = open_log_file(kLogDir, kLogName, &why);
  if (rc != 0) {
    if (why) fprintf(stderr, "Refusing to open %s: %s\n", kLogFile, why);
    fprintf(stderr, "Failed to open log file at %s, error %s\n", kLogFile, strerror(rc));
    return rc;
  }
  if (init_ota_semaphores(&ota_ctxt) != 0) {
    MAIN_LOG(OTA_LOG_ERROR, "Failed to initialize semaphores: %s\n", strerror(errno));
    close_log();
    return OTA_ERR_OTHER;
  }
  rc = init_relative_paths(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_ERROR, "Failed to initialize relative paths: %d\n", rc);
    finish(rc);
  }
  if (std::optional<int> status = read_options(argc, argv)) finish(*status);
  if (daemon(1, 0) != 0) {
    int err = errno;
    fprintf(stderr, "Failed to demonize: %s\n", strerror(err));
    finish(err);
  }
  rc = create_pid_file(&ota_ctxt);
  if (rc != 0) finish(rc);
  MAIN_LOG(OTA_LOG_INFO, "DWC OTA Service Started\n");
  load_config_or_exit();
  rc = ota_init_mqtt(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to initialize mqtt: %d\n", rc);
    finish(rc);
  }
  rc = ota_mqtt_connect_sync(&ota_ctxt);
  if (rc != 0) {
    MAIN_LOG(OTA_LOG_FATAL, "Failed to establish connection %d\n", rc);
    destroy_mqtt_client(&ota_ctxt);
    remove_pid_file(&ota_ctxt);
    finish(rc);
  }
  rc = start_job_loop();
  // A report published last (that of an update of the agent itself) must have
  // reached the broker before the agent goes: a successor asks for its jobs as
  // soon as it is gone, and the broker keeps no order between two clients.
  int acked = ota_mqtt_wait_published(&ota_ctxt, OTA_BACKOFF_MAX);
  if (acked != 0) {
    MAIN_LOG(OTA_LOG_WARN, "Message %d not acknowledged before the disconnect, ret %d\n",
             ota_ctxt.publish_mid, acked);
  }
  ota_mqtt_disconnect_sync(&ota_ctxt);
  destroy_mqtt_client(&ota_ctxt);
  remove_pid_file(&ota_ctxt);
  finish(rc);
}

}  // namespace
}  // namespace ota

int main(int argc, char** argv) {
#ifdef OTA_SHORT_WAITS
  // Built for the end-to-end cases only, which cannot wait 1,000 s for a hung
  // command or 100 s for a predecessor. A command still has time for a
  // successor agent that it starts to detach on a loaded machine, and the
  // successor waits for its predecessor well past the predecessor's report.
#ifdef LW_SANITIZE
  constexpr int kSlowdown = 2;
#else
  constexpr int kSlowdown = 1;
#endif
  ota::ota_limits.child_run = std::chrono::seconds(10 * kSlowdown);
  ota::ota_limits.child_grace = std::chrono::seconds(2);
  ota::ota_limits.parent_exit_tests = 10 * kSlowdown + 10;
#endif
  return ota::run(argc, argv) & 0xff;
}
