#include "ota/src/ota_parse_vexil_job.h"

#include <cjson/cJSON.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "commons/files/fd.h"
#include "ota/src/ota_update.h"

extern char** environ;

namespace ota {

namespace {

using CharPtr = std::unique_ptr<char, decltype(&free)>;
using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

CharPtr owned(char* p) {
  return CharPtr(p, &free);
}

using commons::files::Fd;

}  // namespace

int create_ota_job(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  std::lock_guard<std::mutex> lock(ctxt->job_lock);
  if (ctxt->current_job) {
    OTA_TRACE("Job already exists: %p, not creating\n", static_cast<void*>(ctxt->current_job));
    return OTA_ERR_EXISTS;
  }
  OTA_VERBOSE("Creating job\n");
  ctxt->current_job = static_cast<ota_job*>(calloc(1, sizeof(ota_job)));
  return ctxt->current_job ? 0 : OTA_ERR_NO_MEMORY;
}

void destroy_ota_job(ota_job** job) {
  if (!job || !*job) return;
  OTA_INFO("Destroying OTA job\n");
  free((*job)->artifact_uri);
  free((*job)->artifact_path);
  free((*job)->job_id_str);
  free((*job)->job_json_txt);
  free(*job);
  *job = nullptr;
}

int get_job_type(const cJSON* doc, int32_t* type) {
  const cJSON* item =
      doc ? cJSON_GetObjectItemCaseSensitive(doc, "PlatformSoftwareToUpdate") : nullptr;
  if (!item || !cJSON_IsString(item) || !item->valuestring) return OTA_ERR_INVALID;
  if (strcmp(item->valuestring, "airlift") == 0) {
    *type = 1;
  } else if (strcmp(item->valuestring, "core") == 0) {
    *type = 2;
  } else {
    OTA_ERROR("Unrecognized job type, received %s\n", item->valuestring);
    return OTA_ERR_INVALID;
  }
  return 0;
}

int get_artifact_size(const cJSON* doc, uint64_t* size) {
  const cJSON* item = doc ? cJSON_GetObjectItemCaseSensitive(doc, "ArtifactSize") : nullptr;
  if (!item || !cJSON_IsNumber(item)) return OTA_ERR_INVALID;
  double v = item->valuedouble;
  // 2^64 and above (or a non-finite value) has no 64-bit unsigned form; a
  // size below one byte would be taken as none.
  if (!std::isfinite(v) || v < 1 || v >= 18446744073709551616.0) return OTA_ERR_INVALID;
  *size = static_cast<uint64_t>(v);
  return 0;
}

int get_job_log_level(const cJSON* doc) {
  const cJSON* item = doc ? cJSON_GetObjectItemCaseSensitive(doc, "LogLevel") : nullptr;
  if (!item || !cJSON_IsString(item) || !item->valuestring) return OTA_ERR_INVALID;
  static const struct {
    const char* name;
    uint32_t level;
  } levels[] = {{"NONE", OTA_LOG_NONE},   {"TRACE", OTA_LOG_TRACE}, {"VERBOSE", OTA_LOG_VERBOSE},
                {"DEBUG", OTA_LOG_DEBUG}, {"INFO", OTA_LOG_INFO},   {"WARN", OTA_LOG_WARN},
                {"ERROR", OTA_LOG_ERROR}, {"FATAL", OTA_LOG_FATAL}};
  for (const auto& l : levels) {
    if (strcmp(item->valuestring, l.name) == 0) {
      ota_msg_lvl = l.level;
      return 0;
    }
  }
  return OTA_ERR_INVALID;
}

int get_artifact_uri(const cJSON* doc, char** uri) {
  const cJSON* item = doc ? cJSON_GetObjectItemCaseSensitive(doc, "ArtifactUrl") : nullptr;
  if (!item || !cJSON_IsString(item) || !item->valuestring) return OTA_ERR_INVALID;
  if (!*item->valuestring) OTA_FATAL("Artifact URI location is empty\n");
  char* copy = strdup(item->valuestring);
  if (!copy) return OTA_ERR_NO_MEMORY;
  free(*uri);
  *uri = copy;
  OTA_DEBUG("Found artifact_uri: %s\n", copy);
  return 0;
}

int parse_vexil_job(const char* text, ota_job* job) {
  OTA_VERBOSE("Parsing vexil job\n");
  JsonPtr root(text ? ota_json_parse(text, __func__) : nullptr, &cJSON_Delete);
  const cJSON* doc = root ? cJSON_GetObjectItemCaseSensitive(root.get(), "jobDocument") : nullptr;
  int rc =
      get_json_string_item(doc, "ArtifactMD5Hash", job->artifact_md5, sizeof job->artifact_md5);
  if (rc != 0) {
    OTA_FATAL("Failed to get md5sum for job\n");
    return rc;
  }
  rc = get_job_type(doc, &job->platform_software);
  if (rc != 0) {
    OTA_ERROR("Failed to recogize job type\n");
    return rc;
  }
  rc = get_artifact_size(doc, &job->artifact_bytes);
  if (rc != 0) {
    OTA_ERROR("Failed to get artifact size ret %d\n", rc);
    return rc;
  }
  OTA_INFO("Found artifact of size %lu\n", static_cast<unsigned long>(job->artifact_bytes));
  rc = get_job_log_level(doc);
  if (rc != 0) {
    OTA_ERROR("Failed to parse job log level\n");
    return rc;
  }
  rc = get_artifact_uri(doc, &job->artifact_uri);
  if (rc != 0) {
    OTA_ERROR("Failed to get artifact URI ret %d\n", rc);
    return rc;
  }
  return 0;
}

void error_log_publish(ota_context* ctxt, const char* text) {
  size_t used = strnlen(ctxt->error_log, sizeof ctxt->error_log - 1);
  if (used >= sizeof ctxt->error_log - 1) return;
  size_t room = sizeof ctxt->error_log - 1 - used;
  size_t add = strnlen(text, room);
  memcpy(ctxt->error_log + used, text, add);
  ctxt->error_log[used + add] = '\0';
}

char* shell_quote(const char* text) {
  size_t quotes = 0;
  for (const char* p = text; *p; p++) quotes += *p == '\'';
  size_t len = strlen(text);
  char* out = static_cast<char*>(malloc(len + quotes * 3 + 3));
  if (!out) return nullptr;
  char* w = out;
  *w++ = '\'';
  for (const char* p = text; *p; p++) {
    if (*p == '\'') {
      // Close the quote, add an escaped quote, open again.
      memcpy(w, "'\\''", 4);
      w += 4;
    } else {
      *w++ = *p;
    }
  }
  *w++ = '\'';
  *w = '\0';
  return out;
}

int download_artifact(ota_context* ctxt) {
  ota_job* job = ctxt->current_job;
  if (!job) return OTA_ERR_INVALID;
  OTA_INFO("Downloading artifact to: %s\n", ctxt->packages_dir);
  // Emptied first: whatever happened to the directory since the last job,
  // the job runs no script that it did not bring.
  int rc = remove_artifacts(ctxt);
  if (rc != 0) return rc;
  free(job->artifact_path);
  job->artifact_path = concat_strings(2, ctxt->packages_dir, "/artifact.tar.gz");
  if (!job->artifact_path) return OTA_ERR_INVALID;
  rc = OTA_ERR_INVALID;
  // A job without a size never gets this far (parse_vexil_job refuses it),
  // and 0 would lift the size bound.
  if (job->artifact_bytes > 0 && job->artifact_uri) {
    // Single quotes: the shell acts on nothing in the URL ("$", back quote,
    // backslash and double quote included). "--" ends wget's options, so a URL
    // that begins with "-" is still a URL. Two tries at most: wget's default
    // of 20 with growing pauses holds a job for 12 minutes when the server
    // accepts and then stays silent.
    CharPtr path = owned(shell_quote(job->artifact_path));
    CharPtr uri = owned(shell_quote(job->artifact_uri));
    CharPtr cmd = owned(
        path && uri ? concat_strings(4, "wget -T 30 -t 2 -q -O ", path.get(), " -- ", uri.get())
                    : nullptr);
    if (cmd) {
      OTA_TRACE("Executing command: %s\n", cmd.get());
      // A server that never stops sending would fill the disk: wget may
      // write what the document announced and no more.
      rc = run_cmd_in_shell(cmd.get(), job->artifact_bytes);
    }
  }
  if (rc != 0) {
    OTA_FATAL("Failed to download artifact ret: %d\n", rc);
    return rc;
  }
  if (access(job->artifact_path, F_OK) != 0) {
    OTA_FATAL("Artifact not present on disk %d\n", rc);
    return OTA_ERR_NOT_FOUND;
  }
  return 0;
}

int validate_path_md5(const char* path, const char* expected) {
  if (!path || !expected) return OTA_ERR_INVALID;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_md5(), nullptr) != 1) {
    OTA_FATAL("MD5 context init failed\n");
    return OTA_ERR_OTHER;
  }
  Fd file(open(path, O_RDONLY | O_CLOEXEC));
  if (!file) {
    int err = errno;
    OTA_FATAL("Failed to open artifact, %s\n", strerror(err));
    return err;
  }
  // Added in blocks of 512 bytes, read many at a time: one system call per
  // block made the check of a 64 MB archive three times slower than md5sum.
  constexpr size_t kBlock = 512;
  std::vector<unsigned char> chunk(128 * kBlock);
  for (;;) {
    ssize_t n = read(file.get(), chunk.data(), chunk.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      OTA_FATAL("Failed to read from artifact, %s\n", strerror(err));
      return err;
    }
    for (size_t at = 0; at < static_cast<size_t>(n); at += kBlock) {
      size_t len = std::min(kBlock, static_cast<size_t>(n) - at);
      if (EVP_DigestUpdate(md.get(), chunk.data() + at, len) != 1) {
        OTA_FATAL("Failed update md5 digest\n");
        return OTA_ERR_OTHER;
      }
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &dlen) != 1 || dlen != 16) {
    OTA_FATAL("MD5 context finalization failed\n");
    return OTA_ERR_OTHER;
  }
  char hex[33];
  for (int i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  if (strcmp(hex, expected) != 0) {
    int index = 0;
    while (hex[index] && hex[index] == expected[index]) index++;
    OTA_FATAL("Artifact did not match expected MD5 at char index %d, expected %s, got %s\n", index,
              expected, hex);
    return OTA_ERR_NOT_FOUND;
  }
  return 0;
}

int validate_artifact_md5(ota_job* job) {
  if (!job) return OTA_ERR_INVALID;
  return validate_path_md5(job->artifact_path, job->artifact_md5);
}

int extract_tar(const char* archive, const char* dir) {
  // The directory keeps its own owner and mode: an archive's "." entry of
  // mode 0777 would otherwise open it to every local user.
  CharPtr qa = owned(shell_quote(archive));
  CharPtr qd = owned(shell_quote(dir));
  CharPtr cmd =
      owned(qa && qd ? concat_strings(4, "tar --no-overwrite-dir -xf ", qa.get(), " -C ", qd.get())
                     : nullptr);
  if (!cmd) return OTA_ERR_INVALID;
  int rc = run_cmd_in_shell(cmd.get());
  if (rc != 0) {
    OTA_ERROR("Failed to run: %s\n", cmd.get());
    OTA_FATAL("Failed to extract artifact ret, %d\n", rc);
  }
  return rc;
}

int extract_downloaded_artifact(ota_job* job, const char* dir) {
  if (!job || !job->artifact_path || !dir) return OTA_ERR_INVALID;
  return extract_tar(job->artifact_path, dir);
}

int execute_install_script(const char* dir, const char* script) {
  OTA_INFO("Attempting to run %s\n", script);
  CharPtr path = owned(concat_strings(2, dir, script));
  if (!path) return OTA_ERR_INVALID;
  if (access(path.get(), X_OK) != 0) {
    int err = errno;
    OTA_INFO("Cannot access script: %s\n", path.get());
    return err;
  }
  CharPtr cmd = owned(shell_quote(path.get()));
  if (!cmd) return OTA_ERR_INVALID;
  int rc = run_cmd_in_shell(cmd.get());
  if (rc != 0) OTA_INFO("Failed to run: %s Error buf:\n %s\n", path.get(), ota_ctxt.error_log);
  return rc;
}

namespace {

// Logs a failed step and, when that line is written, adds its error-log line.
void fail_step(ota_context* ctxt, uint32_t level, const char* func, const char* text) {
  ota_log(level, func, "%s", text);
  if (ota_log_enabled(level)) error_log_publish(ctxt, text);
}

}  // namespace

int process_single_job_json(ota_context* ctxt) {
  ota_job* job = ctxt->current_job;
  if (!job) return OTA_ERR_INVALID;
  char line[OTA_ERROR_LOG_SIZE];
  int rc = parse_vexil_job(job->job_json_txt, job);
  if (rc != 0) {
    fail_step(ctxt, OTA_LOG_FATAL, __func__, "Failed to parse vexil job\n");
    return rc;
  }
  rc = download_artifact(ctxt);
  if (rc != 0) {
    fail_step(ctxt, OTA_LOG_FATAL, __func__, "Failed to download artifact from URI\n");
    return rc;
  }
  rc = validate_artifact_md5(job);
  if (rc != 0) {
    fail_step(ctxt, OTA_LOG_FATAL, __func__, "Failed to validate md5 for artifact\n");
    return rc;
  }
  rc = extract_downloaded_artifact(job, ctxt->packages_dir);
  if (rc != 0) {
    fail_step(ctxt, OTA_LOG_FATAL, __func__, "Failed extract artifact\n");
    return rc;
  }
  const bool self_update = job->platform_software == 1;
  if (self_update) {
    rc = do_parent_init(ctxt);
    if (rc != 0) {
      snprintf(line, sizeof line, "Failed to initalize parent properties %d\n", rc);
      fail_step(ctxt, OTA_LOG_FATAL, __func__, line);
      return rc;
    }
  }
  rc = execute_install_script(ctxt->packages_dir, "/pre_install.sh");
  if (rc != 0) {
    snprintf(line, sizeof line, "Failed to execute pre install script ret %d\n", rc);
    fail_step(ctxt, OTA_LOG_FATAL, __func__, line);
    return rc;
  }
  if (self_update) {
    rc = ota_timed_sem_wait(&ctxt->sem_child_ready, 100);
    if (rc != 0) {
      snprintf(line, sizeof line, "Error: timed out waiting for child airlift, %d\n", rc);
      fail_step(ctxt, OTA_LOG_ERROR, __func__, line);
      return rc;
    }
    OTA_INFO("Received signal %d\n", ctxt->handover_signal);
  }
  rc = execute_install_script(ctxt->packages_dir, "/post_install.sh");
  if (rc == 2) {
    OTA_INFO("Did not find a post install script to execute\n");
    return 0;
  }
  if (rc != 0) {
    snprintf(line, sizeof line, "Failed to execute post install script. ret %d\n", rc);
    fail_step(ctxt, OTA_LOG_FATAL, __func__, line);
  }
  return rc;
}

int run_cmd_in_shell(const char* cmd, uint64_t max_file_bytes) {
  char sh[] = "/bin/sh";
  char dash_c[] = "-c";
  char* const argv[] = {sh, dash_c, const_cast<char*>(cmd), nullptr};
  return run_child_cmd(argv, ota_limits.child_run, max_file_bytes);
}

int run_child_cmd(char* const argv[]) {
  return run_child_cmd(argv, ota_limits.child_run);
}

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Only async-signal-safe calls: the agent is threaded and the child of fork
// holds copies of locks that other threads may have held. The line goes to the
// pipe, so it lands in the job's error text.
[[noreturn]] void child_fail(const char* what, int err) {
  char msg[160];
  size_t n = 0;
  auto add = [&](const char* text) {
    for (; *text && n < sizeof msg - 1; text++) msg[n++] = *text;
  };
  add(what);
  // The untranslated text: no locale lookup in the forked child.
  const char* desc = strerrordesc_np(err);
  if (desc) {
    add(desc);
  } else {
    char digits[12];
    int d = 0;
    unsigned v = err < 0 ? 0U - static_cast<unsigned>(err) : static_cast<unsigned>(err);
    do {
      digits[d++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v && d < 11);
    add(err < 0 ? "Unknown error -" : "Unknown error ");
    while (d && n < sizeof msg - 1) msg[n++] = digits[--d];
  }
  msg[n++] = '\n';
  ssize_t ignored = write(STDERR_FILENO, msg, n);
  (void)ignored;
  _exit(127);
}

// The kernel reads a file-size limit as a signed 64-bit offset: one of 2^63
// or more fails every write. Above this a bound sets no limit at all.
constexpr uint64_t kLargestFileSizeLimit = static_cast<uint64_t>(INT64_MAX);

// The command and everything it starts write no file past max_bytes. Past it
// a write fails with EFBIG: SIGXFSZ, whose default ends the command with a
// core dump and no error of its own, is ignored.
void limit_file_size(uint64_t max_bytes) {
  struct sigaction ign;
  memset(&ign, 0, sizeof ign);
  ign.sa_handler = SIG_IGN;
  if (sigaction(SIGXFSZ, &ign, nullptr) != 0) child_fail("Failed to limit file size: ", errno);
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) != 0) child_fail("Failed to limit file size: ", errno);
  // Never above a hard limit already set: raising it is refused.
  rlim_t bound = max_bytes < rl.rlim_max ? static_cast<rlim_t>(max_bytes) : rl.rlim_max;
  rl.rlim_cur = rl.rlim_max = bound;
  if (setrlimit(RLIMIT_FSIZE, &rl) != 0) child_fail("Failed to limit file size: ", errno);
}

[[noreturn]] void run_in_child(char* const argv[], int pipe_wr, uint64_t max_file_bytes) {
  // Its own process group, so a hung command can be ended with everything it
  // started (an agent that detaches with setsid leaves the group and survives).
  setpgid(0, 0);
  if (pipe_wr != STDERR_FILENO) {
    if (dup2(pipe_wr, STDERR_FILENO) < 0) _exit(126);
  } else if (fcntl(STDERR_FILENO, F_SETFD, 0) != 0) {
    _exit(126);
  }
  // Nothing of the agent (log file, MQTT socket, other pipes) reaches the
  // command or an agent that it starts.
  if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
    for (int fd = 3; fd < 65536; fd++) close(fd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  if (max_file_bytes > 0 && max_file_bytes <= kLargestFileSizeLimit) {
    limit_file_size(max_file_bytes);
  }
  execve(argv[0], argv, environ);
  child_fail("Child process failed: ", errno);
}

// Keeps the first bytes of the child's error output and drains the rest, so a
// chatty command never blocks on a full pipe.
struct Capture {
  char buf[OTA_ERROR_LOG_SIZE];
  size_t len = 0;
  bool eof = false;
  // errno of the last read that ended a drain other than by the end of the output.
  int stopped_by = 0;

  void drain(int fd) {
    char scratch[4096];
    for (;;) {
      ssize_t n = read(fd, scratch, sizeof scratch);
      if (n > 0) {
        size_t keep = sizeof buf - 1 - len;
        if (keep > static_cast<size_t>(n)) keep = static_cast<size_t>(n);
        memcpy(buf + len, scratch, keep);
        len += keep;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        eof = true;
      } else {
        stopped_by = errno;
      }
      return;
    }
  }
};

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

// Waits until the child has ended or the deadline has passed, draining its
// error output meanwhile. The child is not reaped, so its pid (and process
// group id) cannot be reused while we may still signal the group. Returns 1
// when it has ended, 0 at the deadline, -1 with errno set when it cannot be
// waited for.
int wait_child_end(pid_t pid, int pidfd, int pipe_fd, Capture& capture,
                   Clock::time_point deadline) {
  for (;;) {
    siginfo_t info;
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (info.si_pid == pid) return 1;
    auto now = Clock::now();
    if (now >= deadline) return 0;
    auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
    // Without a pidfd (kernels before 5.3) nothing wakes us at the child's
    // end: look again every 10 ms.
    int timeout = static_cast<int>(std::min<long long>(left, pidfd >= 0 ? INT_MAX : 10));
    struct pollfd fds[2] = {{pidfd, POLLIN, 0}, {capture.eof ? -1 : pipe_fd, POLLIN, 0}};
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) {
      int err = errno;
      // Never spin: fall back to short sleeps.
      usleep(10000);
      errno = err;
    }
    if (fds[1].revents != 0) capture.drain(pipe_fd);
  }
}

// A hung command ends with everything in its process group: SIGTERM, a grace
// period, SIGKILL; then it is reaped. The group is signalled while its leader
// is not yet reaped, so the id still names it.
void end_child_group(pid_t pid, int pidfd, int pipe_fd, Capture& capture) {
  kill(-pid, SIGTERM);
  kill(pid, SIGTERM);
  wait_child_end(pid, pidfd, pipe_fd, capture, Clock::now() + ota_limits.child_grace);
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

int run_child_cmd(char* const argv[], milliseconds limit, uint64_t max_file_bytes) {
  ota_context* ctxt = &ota_ctxt;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    int err = errno;
    OTA_FATAL("Failes to create pipes: %s\n", strerror(err));
    return err;
  }
  ctxt->pipe_rd = fds[0];
  ctxt->pipe_wr = fds[1];
  const Clock::time_point deadline = Clock::now() + limit;
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    OTA_FATAL("Failed to fork new process: %s\n", strerror(err));
    close(fds[0]);
    close(fds[1]);
    ctxt->pipe_rd = ctxt->pipe_wr = -1;
    return err;
  }
  if (pid == 0) run_in_child(argv, fds[1], max_file_bytes);
  // Also here, so the group exists whichever of the two runs first.
  setpgid(pid, pid);

  close(ctxt->pipe_wr);
  ctxt->pipe_wr = -1;
  Fd reader(ctxt->pipe_rd);
  ctxt->pipe_rd = -1;
  Fd pidfd(open_pidfd(pid));
  if (fcntl(reader.get(), F_SETFL, O_NONBLOCK) != 0) {
    int err = errno;
    OTA_ERROR("Failed to set child error pipe to nonblocking ret %s\n", strerror(err));
    return err;
  }
  Capture capture;
  int ended = wait_child_end(pid, pidfd.get(), reader.get(), capture, deadline);
  if (ended == 0) {
    OTA_FATAL("Timed out waiting for child process %s\n", strerror(errno));
    end_child_group(pid, pidfd.get(), reader.get(), capture);
    return OTA_ERR_TIMED_OUT;
  }
  int status = 0;
  pid_t r = ended > 0 ? waitpid(pid, &status, 0) : -1;
  while (r < 0 && errno == EINTR) r = waitpid(pid, &status, 0);
  if (r < 0) {
    // Never "success": with SIGCHLD ignored the child is reaped behind our back.
    int err = errno;
    OTA_FATAL("Failed to wait for child process: %s\n", strerror(err));
    return err;
  }
  int result;
  if (WIFEXITED(status)) {
    result = WEXITSTATUS(status);
    if (result == 0) return 0;
    OTA_ERROR("Child process returned %d\n", result);
  } else {
    OTA_ERROR("Child process returned %d\n", 0);
    result = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  }
  if (!capture.eof) {
    capture.stopped_by = 0;
    capture.drain(reader.get());
    // Something the command started still holds the pipe: what it writes later is lost.
    if (!capture.eof) {
      OTA_ERROR("Failed to read from stderror pipe, ret %s\n", strerror(capture.stopped_by));
    }
  }
  if (capture.len > 0) {
    memcpy(ctxt->error_log, capture.buf, capture.len);
    ctxt->error_log[capture.len] = '\0';
  }
  int fd = reader.release();
  if (close(fd) != 0) {
    int err = errno;
    OTA_FATAL("Failed to close the parent pipe: %s\n", strerror(err));
    return err;
  }
  return result;
}

}  // namespace ota
