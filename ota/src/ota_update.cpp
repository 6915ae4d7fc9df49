/*
 * Handles the hand-over between a predecessor agent and its successor, along with time stamps and
 * the pid file. The successor signals the predecessor with handover_signal; the predecessor's
 * handler posts sem_child_ready. The successor then polls once a second until the predecessor has
 * exited or become a zombie. The pid file is written whole with this process's id and removed only
 * while it still holds that id.
 */
#include "ota/src/ota_update.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ota {

void get_curr_time(char* buf) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // The classic asctime form, without its closing newline.
  if (strftime(buf, 26, "%a %b %e %H:%M:%S %Y", &tm) == 0) buf[0] = '\0';
}

void ota_parent_sig_handler(int signo, siginfo_t* /*info*/, void* /*uctx*/) {
  // Only async-signal-safe work here; the waiting thread writes the line.
  if (signo == ota_ctxt.handover_signal) sem_post(&ota_ctxt.sem_child_ready);
}

int do_parent_init(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = ota_parent_sig_handler;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  // On failure, sigaction's -1 is returned, not errno.
  int rc = sigaction(ctxt->handover_signal, &sa, nullptr);
  if (rc != 0) {
    OTA_INFO("Failed to register parent signal: %s\n", strerror(errno));
    return rc;
  }
  return 0;
}

bool ota_pid_exited(pid_t pid) {
  // EPERM counts as alive; only ESRCH means the process is gone.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "re");
  // A missing entry means the process vanished between the two tests.
  if (!f) return errno == ENOENT;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The state follows the command name, which may itself hold ')'.
  const char* close = strrchr(buf, ')');
  return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

int ota_wait_parent_exit(ota_context* ctxt) {
  if (!ctxt || ctxt->parent_pid <= 0) return OTA_ERR_INVALID;
  OTA_VERBOSE("Sending signal to parent\n");
  const pid_t pid = ctxt->parent_pid;
  for (int i = 0; i < ota_limits.parent_exit_tests; i++) {
    OTA_INFO("Waiting for parent pid:%d to quit\n", static_cast<int>(pid));
    // Only a process that signal 0 reaches and that is not a zombie costs a one-second sleep.
    if (kill(pid, 0) == 0 && !ota_pid_exited(pid)) {
      OTA_INFO("Parent still alive, waiting...\n");
      sleep(1);
      continue;
    }
    // Signal 0 still succeeds on a zombie, so that case counts as exited, as does ESRCH.
    if (kill(pid, 0) == 0 || errno == ESRCH) {
      OTA_INFO("Parent exited, leaving child state\n");
      return 0;
    }
    int err = errno;
    OTA_INFO("Unexpected parent error: %s\n", strerror(err));
    return err;
  }
  // Reached after ota_limits.parent_exit_tests rounds; with 2 rounds this is about two seconds.
  return OTA_ERR_TIMED_OUT;
}

int notify_parent(ota_context* ctxt) {
  if (ctxt->is_child == 0) return 0;
  // The signal's result is not checked; the wait below decides the outcome.
  kill(ctxt->parent_pid, ctxt->handover_signal);
  int rc = ota_wait_parent_exit(ctxt);
  if (rc != 0) {
    // The result as it is: -110 reads "Unknown error -110".
    OTA_ERROR("Parent did not exit, %s\n", strerror(rc));
    return rc;
  }
  // Cleared only on success, so a failed hand-over leaves the successor marked as a child.
  ctxt->is_child = 0;
  return 0;
}

int create_pid_file(ota_context* ctxt) {
  const char* why = nullptr;
  // When open_own_file refuses the path, it fills why with the reason.
  int fd = open_own_file(AT_FDCWD, ctxt->pid_file_path, O_WRONLY | O_CREAT, 0644, &why);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    char text[16];
    int n = snprintf(text, sizeof text, "%d", static_cast<int>(getpid()));
    // Cleared first, so a short write that sets no errno is reported as EIO.
    errno = 0;
    // Truncating before writing replaces a longer stale id whole.
    if (ftruncate(fd, 0) != 0 || write(fd, text, n) != n) err = errno ? errno : EIO;
    // A close error counts only when nothing failed earlier.
    if (close(fd) != 0 && err == 0) err = errno;
  }
  if (err != 0) {
    if (why) OTA_ERROR("Refusing to open %s: %s\n", ctxt->pid_file_path, why);
    OTA_INFO("Failed to create pid file: %s\n", strerror(err));
  }
  return err;
}

int remove_pid_file(ota_context* ctxt) {
  FILE* f = fopen(ctxt->pid_file_path, "re");
  if (!f) return errno;
  char buf[32] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  char* end = nullptr;
  long pid = strtol(buf, &end, 10);
  // A file holding no number, or another process's id, is left in place and reported as 0.
  if (end == buf || pid != static_cast<long>(getpid())) return 0;
  return remove(ctxt->pid_file_path) == 0 ? 0 : errno;
}

}  // namespace ota
