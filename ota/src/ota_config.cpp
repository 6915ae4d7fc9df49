#include "ota/src/ota_config.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/files/fd.h"
#include "ota/src/ota_cloud.h"
#include "ota/src/ota_parse_vexil_job.h"
#include "ota/src/ota_update.h"

namespace ota {

ota_context ota_ctxt;
ota_wait_limits ota_limits;
std::atomic<uint32_t> ota_msg_lvl{OTA_LOG_DEBUG};
FILE* log_fd = nullptr;

const char* const state_strings[ota_state_count] = {
    "ota_state_init",
    "ota_state_wait_for_notification",
    "ota_state_query_all_jobs",
    "ota_state_processing_jobs",
    "ota_state_reset_connection",
    "ota_state_shutting_down",
};

const char* const event_strings[ota_event_count] = {
    "ota_event_no_event",      "ota_event_conn_error",
    "ota_event_timeout",       "ota_event_connected",
    "ota_event_job_list",      "ota_event_jobs_finished",
    "ota_event_no_jobs",       "ota_event_notification_received",
    "ota_event_shutting_down", "ota_event_unhandled_error",
};

const char* const log_level_strings[8] = {
    "TRACE  ", "DEBUG  ", "VERBOSE", "INFO   ", "WARN   ", "ERROR  ", "FATAL  ", "NONE   ",
};

const char* ota_state_name(int32_t state) {
  return state >= 0 && state < ota_state_count ? state_strings[state] : "unknown";
}

const char* ota_event_name(int32_t event) {
  return event >= 0 && event < ota_event_count ? event_strings[event] : "unknown";
}

bool ota_log_enabled(uint32_t level) {
  return ota_msg_lvl.load() <= level;
}

void ota_log(uint32_t level, const char* func, const char* fmt, ...) {
  if (!ota_log_enabled(level)) return;
  char ts[32];
  get_curr_time(ts);
  // One write per line, so lines of the two threads never interleave.
  char small[2048];
  int head = snprintf(small, sizeof small, "%s: [%s] pid:[%d]: [%s]: ", ts,
                      log_level_strings[level < 8 ? level : 7], static_cast<int>(getpid()), func);
  if (head < 0) return;
  if (static_cast<size_t>(head) >= sizeof small) head = sizeof small - 1;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int body = vsnprintf(small + head, sizeof small - head, fmt, ap);
  va_end(ap);
  char* line = small;
  std::unique_ptr<char, decltype(&free)> big(nullptr, &free);
  if (body > 0 && static_cast<size_t>(head + body) >= sizeof small) {
    big.reset(static_cast<char*>(malloc(head + body + 1)));
    if (big) {
      memcpy(big.get(), small, head);
      vsnprintf(big.get() + head, body + 1, fmt, again);
      line = big.get();
    } else {
      body = sizeof small - 1 - head;
    }
  }
  va_end(again);
  size_t len = head + (body > 0 ? body : 0);
  FILE* out = log_fd ? log_fd : stdout;
  fwrite(line, 1, len, out);
  fflush(out);
}

char* concat_strings(int count, ...) {
  va_list ap;
  va_start(ap, count);
  char* result = nullptr;
  size_t len = 0;
  for (int i = 0; i < count; i++) {
    const char* piece = va_arg(ap, const char*);
    if (!piece || !*piece) continue;
    size_t add = strlen(piece);
    char* grown = static_cast<char*>(realloc(result, len + add + 1));
    if (!grown) {
      free(result);
      va_end(ap);
      return nullptr;
    }
    result = grown;
    memcpy(result + len, piece, add + 1);
    len += add;
  }
  va_end(ap);
  return result;
}

void ota_set_event(ota_context* ctxt, int32_t event) {
  OTA_TRACE("Setting event to: %s\n", ota_event_name(event));
  ctxt->pending_event = event;
}

void init_ota_global_ctxt(ota_context* ctxt) {
  if (!ctxt) return;
  ctxt->parent_pid = -1;
  ctxt->is_child = 0;
  ctxt->handover_signal = SIGUSR2;
  ctxt->config_path[0] = '\0';
  ctxt->root_ca_path[0] = '\0';
  ctxt->cert_path[0] = '\0';
  ctxt->key_path[0] = '\0';
  ctxt->iot_host[0] = '\0';
  memset(ctxt->jobs_json, 0, sizeof ctxt->jobs_json);
  ctxt->config_text = nullptr;
  ctxt->current_job = nullptr;
  ctxt->magic = OTA_CTXT_MAGIC;
  ctxt->pipe_rd = -1;
  ctxt->pipe_wr = -1;
  ctxt->publish_mid = 0;
  {
    std::lock_guard<std::mutex> lock(ctxt->ack_lock);
    ctxt->acked_mid = 0;
  }
  ota_set_event(ctxt, ota_event_no_event);
  ctxt->current_state = ota_state_init;
}

int validate_ota_ctxt(ota_context* ctxt) {
  if (!ctxt || ctxt->magic != OTA_CTXT_MAGIC) {
    OTA_FATAL("Invalid OTA context, NULL or magic mismatch\n");
    return OTA_ERR_INVALID;
  }
  return 0;
}

namespace {

sem_t* const* semaphore_order(ota_context* ctxt, sem_t* out[8]) {
  sem_t* order[8] = {&ctxt->sem_job_notification, &ctxt->sem_job_list,   &ctxt->sem_subscribe,
                     &ctxt->sem_unsubscribe,      &ctxt->sem_connect,    &ctxt->sem_disconnect,
                     &ctxt->sem_single_job,       &ctxt->sem_child_ready};
  memcpy(out, order, sizeof order);
  return out;
}

}  // namespace

int init_ota_semaphores(ota_context* ctxt) {
  sem_t* order[8];
  semaphore_order(ctxt, order);
  for (int i = 0; i < 8; i++) {
    int rc = sem_init(order[i], 0, 0);
    if (rc != 0) {
      int saved = errno;
      for (int j = i - 1; j >= 0; j--) sem_destroy(order[j]);
      errno = saved;
      return rc;
    }
  }
  return 0;
}

int destroy_ota_semaphores(ota_context* ctxt) {
  struct {
    sem_t* sem;
    const char* line;
  } const order[8] = {
      {&ctxt->sem_job_notification, "Failed to destroy job notification semaphore: %s\n"},
      {&ctxt->sem_job_list, "Failed to destroy \"received job list\" semaphore: %s\n"},
      {&ctxt->sem_single_job, "Failed to destroy \"received single job\" semaphore: %s\n"},
      {&ctxt->sem_child_ready, "Failed to destroy \"child ready\" semaphore: %s\n"},
      {&ctxt->sem_subscribe, "Failed to destroy subsciption semaphore: %s\n"},
      {&ctxt->sem_unsubscribe, "Failed to destroy unsubscription semaphore: %s\n"},
      {&ctxt->sem_connect, "Failed to destroy connection semaphore: %s\n"},
      {&ctxt->sem_disconnect, "Failed to destroy disconnection semaphore: %s\n"},
  };
  int result = 0;
  for (const auto& s : order) {
    int rc = sem_destroy(s.sem);
    if (rc != 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      OTA_ERROR(s.line, strerror(errno));
#pragma GCC diagnostic pop
      result = rc;
    }
  }
  return result;
}

int free_ota_ctxt(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  {
    std::lock_guard<std::mutex> lock(ctxt->job_lock);
    destroy_ota_job(&ctxt->current_job);
  }
  free(ctxt->config_text);
  ctxt->config_text = nullptr;
  free_general_job_topics(ctxt);
  clean_job_topics(ctxt);
  destroy_ota_semaphores(ctxt);
  return 0;
}

int ota_timed_sem_wait(sem_t* sem, uint32_t seconds) {
  // The deadline is on the monotonic clock: a gateway that steps its wall
  // clock at boot must neither cut a wait short nor stretch it.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += seconds;
  for (;;) {
    if (sem_clockwait(sem, CLOCK_MONOTONIC, &deadline) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == ETIMEDOUT ? 1 : 3;
  }
}

int expo_sem_wait(sem_t* sem, uint32_t* interval, uint32_t max) {
  if (*interval == 0) *interval = 1;
  if (*interval > max) return 2;
  OTA_DEBUG("Waiting %d sec\n", static_cast<int>(*interval));
  int rc = ota_timed_sem_wait(sem, *interval);
  *interval *= 2;
  return rc;
}

int ota_read_link_dir(const char* link, char* buf, size_t size) {
  ssize_t n = readlink(link, buf, size);
  if (n < 0) return errno;
  // A target that fills the whole buffer may have been cut: refuse it.
  if (static_cast<size_t>(n) >= size) {
    buf[0] = '\0';
    return ENAMETOOLONG;
  }
  buf[n] = '\0';
  char* slash = strrchr(buf, '/');
  if (!slash) {
    snprintf(buf, size, ".");
  } else if (slash == buf) {
    buf[1] = '\0';
  } else {
    *slash = '\0';
  }
  return 0;
}

int find_current_path(ota_context* ctxt) {
  int rc = ota_read_link_dir("/proc/self/exe", ctxt->exe_dir, sizeof ctxt->exe_dir);
  if (rc != 0) {
    OTA_FATAL("Failed to get executable path from /proc, %s\n", strerror(rc));
    return rc;
  }
  OTA_INFO("Running from path: %s\n", ctxt->exe_dir);
  return 0;
}

int init_relative_paths(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  int rc = find_current_path(ctxt);
  if (rc != 0) return rc;
  return prepare_packages_dir(ctxt);
}

namespace {

using commons::files::Fd;

// Making the packages directory is init_relative_paths' work, also when
// remove_artifacts makes it again before a job: its lines carry that name.
constexpr const char* kMakesPackagesDir = "init_relative_paths";

// Neither start-up nor a job can go on without the packages directory.
int packages_dir_not_made(const char* path, int err) {
  ota_log(OTA_LOG_FATAL, kMakesPackagesDir, "Failed to create artifact directory at: %s. %s\n",
          path, strerror(err));
  return OTA_ERR_OTHER;
}

int empty_packages_dir(ota_context* ctxt, Fd top);

const char* file_kind(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISREG(mode)) return "a regular file";
  return "a special file";
}

}  // namespace

int prepare_packages_dir(ota_context* ctxt) {
  int n = snprintf(ctxt->packages_dir, sizeof ctxt->packages_dir, "%s/packages", ctxt->exe_dir);
  if (n < 0 || static_cast<size_t>(n) >= sizeof ctxt->packages_dir) {
    // A cut path could name some other directory: refuse to start.
    ctxt->packages_dir[0] = '\0';
    return packages_dir_not_made(ctxt->exe_dir, ENAMETOOLONG);
  }
  snprintf(ctxt->pid_file_path, sizeof ctxt->pid_file_path, "%s", "/var/run/dwc-ota.pid");
  Fd top(open_packages_dir(ctxt));
  if (!top) return OTA_ERR_OTHER;
  int rc = empty_packages_dir(ctxt, std::move(top));
  if (rc != 0) {
    ota_log(OTA_LOG_ERROR, "init_relative_paths", "Failed to clean artifact directory %s, ret %d\n",
            ctxt->packages_dir, rc);
  }
  return rc;
}

int open_packages_dir(ota_context* ctxt) {
  const char* path = ctxt->packages_dir;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(path, kFlags);
  int err = fd < 0 ? errno : 0;
  const char* replaced = nullptr;
  if (err == ELOOP || err == ENOTDIR) {
    // Whatever stands there goes itself; a link is never followed, so neither
    // its target nor anything below it is touched.
    err = ENOENT;
    struct stat st;
    if (lstat(path, &st) == 0 && !S_ISDIR(st.st_mode)) {
      replaced = file_kind(st.st_mode);
      if (unlink(path) != 0) err = errno;
    }
  }
  if (err == ENOENT) {
    if (mkdir(path, 0700) == 0 || errno == EEXIST) fd = open(path, kFlags);
    err = fd < 0 ? errno : 0;
  }
  if (fd < 0) return packages_dir_not_made(path, err);
  // Only once the directory stands: a read-only folder keeps what was there.
  if (replaced) {
    ota_log(OTA_LOG_WARN, kMakesPackagesDir, "Replacing %s, %s, with a directory\n", path,
            replaced);
  }
  return fd;
}

namespace {

// Where a directory lies: its file system, the mount it was reached through
// (when the kernel tells) and its inode.
struct NodeId {
  uint32_t dev_major = 0, dev_minor = 0;
  uint64_t mnt = 0, ino = 0;
  bool has_mnt = false;
  mode_t mode = 0;

  bool same_mount(const NodeId& o) const {
    return dev_major == o.dev_major && dev_minor == o.dev_minor &&
           (!has_mnt || !o.has_mnt || mnt == o.mnt);
  }
  bool same_node(const NodeId& o) const { return same_mount(o) && ino == o.ino; }
};

int node_id(int dirfd, const char* name, NodeId* id) {
  struct statx sx;
  int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | (*name ? 0 : AT_EMPTY_PATH);
  if (statx(dirfd, name, flags, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return errno;
  id->dev_major = sx.stx_dev_major;
  id->dev_minor = sx.stx_dev_minor;
  id->ino = sx.stx_ino;
  id->mode = sx.stx_mode;
  id->has_mnt = (sx.stx_mask & STATX_MNT_ID) != 0;
  id->mnt = id->has_mnt ? sx.stx_mnt_id : 0;
  return 0;
}

// Empties a directory tree in place, one directory open at a time: the walk
// goes down by name (no link followed) and back up through "..", checked
// against the inode it came from, so neither the depth of the tree nor the
// number of descriptors limits it. A directory of another mount is not
// entered; removing it fails like anything else that cannot go.
class TreeEmptier {
 public:
  explicit TreeEmptier(const char* top_path) : top_path_(top_path) {}

  // Empties the directory open on `cur`. Returns 0, or the error number of
  // the first entry left, named by failed().
  int run(Fd cur) {
    Level first;
    if (int err = node_id(cur.get(), "", &first.id); err != 0) return fail("", err);
    top_ = first.id;
    levels_.push_back(std::move(first));
    list(cur.get());
    while (!levels_.empty()) {
      if (!levels_.back().subdirs.empty()) {
        std::string name = std::move(levels_.back().subdirs.back());
        levels_.back().subdirs.pop_back();
        Fd child(openat(cur.get(), name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        Level next;
        next.name = std::move(name);
        int err = child.get() < 0 ? errno : node_id(child.get(), "", &next.id);
        if (err == 0 && !next.id.same_mount(top_)) err = EXDEV;
        if (err == ELOOP || err == ENOTDIR || err == EXDEV) {
          // No longer a directory of this mount: the name itself goes, or
          // fails to.
          remove_entry(cur.get(), next.name, err == EXDEV);
        } else if (err != 0 && err != ENOENT) {
          fail(path_of(next.name), err);
        }
        if (err != 0) continue;
        cur = std::move(child);
        levels_.push_back(std::move(next));
        list(cur.get());
        continue;
      }
      if (levels_.size() == 1) break;
      Fd parent(openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      NodeId up;
      int err = parent.get() < 0 ? errno : node_id(parent.get(), "", &up);
      if (err == 0 && !up.same_node(levels_[levels_.size() - 2].id)) err = EXDEV;
      if (err != 0) {
        // Moved while being emptied: the way back is lost, stop here.
        return fail(path_of(""), err);
      }
      cur = std::move(parent);
      std::string name = std::move(levels_.back().name);
      levels_.pop_back();
      if (unlinkat(cur.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        fail(path_of(name), errno);
      }
    }
    return first_err_;
  }

  const std::string& failed() const { return failed_; }

 private:
  struct Level {
    std::string name;
    NodeId id;
    // Directories found in this one, still to empty and remove.
    std::vector<std::string> subdirs;
  };

  // Takes the names first and removes afterwards: some file systems skip
  // entries when the directory changes under a listing.
  void list(int dirfd) {
    std::vector<std::string> names;
    Fd copy(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = copy ? fdopendir(copy.get()) : nullptr;
    if (!dir) {
      const int err = errno;
      fail(path_of(""), err);
      return;
    }
    copy.release();  // closed with the listing
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
        names.emplace_back(e->d_name);
      }
      errno = 0;
    }
    int err = errno;
    closedir(dir);
    if (err != 0) fail(path_of(""), err);
    for (const std::string& name : names) {
      NodeId id;
      int rc = node_id(dirfd, name.c_str(), &id);
      if (rc == ENOENT) continue;
      if (rc != 0) {
        fail(path_of(name), rc);
      } else if (S_ISDIR(id.mode) && id.same_mount(top_)) {
        levels_.back().subdirs.push_back(name);
      } else {
        remove_entry(dirfd, name, S_ISDIR(id.mode));
      }
    }
  }

  void remove_entry(int dirfd, const std::string& name, bool dir) {
    if (unlinkat(dirfd, name.c_str(), dir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
      fail(path_of(name), errno);
    }
  }

  std::string path_of(const std::string& name) const {
    std::string path = top_path_;
    for (size_t i = 1; i < levels_.size(); i++) path += "/" + levels_[i].name;
    if (!name.empty()) path += "/" + name;
    return path;
  }

  int fail(const std::string& path, int err) {
    if (first_err_ == 0) {
      first_err_ = err;
      failed_ = path.empty() ? top_path_ : path;
    }
    return first_err_;
  }

  const char* top_path_;
  NodeId top_;
  std::vector<Level> levels_;
  int first_err_ = 0;
  std::string failed_;
};

// Emptied in place: the directory may be a mount point of its own. Names
// that begin with a dot go too: a link ".lnk" left by one archive would let
// the next archive's ".lnk/x" be written through it. Its lines are those of
// remove_artifacts, whose work this is, at start-up too.
int empty_packages_dir(ota_context* ctxt, Fd top) {
  const char* path = ctxt->packages_dir;
  int rc = 0;
  // The agent runs the scripts found here as root: nobody else may write here.
  if (fchown(top.get(), geteuid(), getegid()) != 0 || fchmod(top.get(), 0700) != 0) {
    rc = errno;
    ota_log(OTA_LOG_ERROR, "remove_artifacts", "Could not secure %s: %s\n", path, strerror(rc));
  } else {
    TreeEmptier emptier(path);
    rc = emptier.run(std::move(top));
    if (rc != 0) {
      ota_log(OTA_LOG_ERROR, "remove_artifacts", "Could not remove %s: %s\n",
              emptier.failed().c_str(), strerror(rc));
    }
  }
  if (rc != 0) {
    ota_log(OTA_LOG_ERROR, "remove_artifacts", "Failed to delete artifact folder: %s ret %d\n",
            path, rc);
  }
  return rc;
}

}  // namespace

int remove_artifacts(ota_context* ctxt) {
  if (!strstr(ctxt->packages_dir, "/packages")) return OTA_ERR_INVALID;
  Fd top(open_packages_dir(ctxt));
  return top ? empty_packages_dir(ctxt, std::move(top)) : OTA_ERR_OTHER;
}

int open_own_file(int dirfd, const char* name, int flags, mode_t mode, const char** why) {
  *why = nullptr;
  // O_NONBLOCK: a planted FIFO must not hold the open until someone reads it.
  int fd = openat(dirfd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
  struct stat st;
  if (fd < 0) {
    int err = errno;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        *why = "it is a symbolic link";
      } else if (!S_ISREG(st.st_mode)) {
        *why = "it is not a regular file";
      }
    }
    errno = err;
    return -1;
  }
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "it is not a regular file";
  } else if (st.st_nlink != 1) {
    // A hard link would let the agent's writes and mode land on another file.
    *why = "it has more than one name (a hard link)";
  } else if (st.st_uid != geteuid()) {
    *why = "it belongs to another user";
  }
  if (*why) {
    close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

int open_log_file(const char* dir, const char* name, const char** why) {
  *why = nullptr;
  int dirfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return errno;
  struct stat st;
  int fd = -1;
  if (fstat(dirfd, &st) != 0) {
    // errno says why.
  } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    // Whoever may write the folder may swap the file between two starts.
    *why = "other users may write to its folder";
    errno = EPERM;
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    *why = "its folder belongs to another user";
    errno = EPERM;
  } else {
    // Job documents land in the log, and their URLs may carry credentials.
    fd = open_own_file(dirfd, name, O_WRONLY | O_CREAT | O_APPEND, 0640, why);
  }
  int err = errno;
  close(dirfd);
  if (fd < 0) return err;
  // Also a file left readable to all by an earlier version, or made under
  // another umask.
  if (fchmod(fd, 0640) != 0 || !(log_fd = fdopen(fd, "ab"))) {
    err = errno;
    close(fd);
    return err;
  }
  setvbuf(log_fd, nullptr, _IONBF, 0);
  return 0;
}

long get_file_size(const char* path) {
  FILE* f = fopen(path, "rb");
  if (!f) {
    OTA_ERROR("Failed to open config file, %s\n", strerror(errno));
    return OTA_ERR_INVALID;
  }
  std::unique_ptr<FILE, decltype(&fclose)> closer(f, &fclose);
  if (fseek(f, 0, SEEK_END) != 0) {
    OTA_ERROR("Failed to seek file, %s\n", strerror(errno));
    return -errno;
  }
  long size = ftell(f);
  if (size < 0) {
    OTA_ERROR("Failed to tell file, %s\n", strerror(errno));
    return -errno;
  }
  if (fseek(f, 0, SEEK_SET) != 0) {
    OTA_ERROR("Failed to seek file, %s\n", strerror(errno));
    return -errno;
  }
  return size;
}

int load_json_file(const char* path, char* buf, long size) {
  if (!path || !buf || size <= 0) return OTA_ERR_INVALID;
  OTA_VERBOSE("Loading path: %s\n", path);
  FILE* f = fopen(path, "rb");
  if (!f) {
    int err = errno;
    OTA_ERROR("Failed to open config file, %s\n", strerror(err));
    return err;
  }
  std::unique_ptr<FILE, decltype(&fclose)> closer(f, &fclose);
  size_t n = fread(buf, 1, static_cast<size_t>(size), f);
  buf[n] = '\0';
  if (ferror(f)) {
    int err = errno ? errno : EIO;
    OTA_ERROR("Failed to load from descriptor: %d,  %s\n", err, strerror(err));
    return err;
  }
  return 0;
}

int load_json_config(ota_context* ctxt) {
  if (!ctxt) return OTA_ERR_INVALID;
  long size = get_file_size(ctxt->config_path);
  if (size <= 0) return OTA_ERR_INVALID;
  if (size > OTA_CONFIG_WARN_SIZE) {
    OTA_WARN("Json file size larger than %d bytes\n", static_cast<int>(OTA_CONFIG_WARN_SIZE));
  }
  free(ctxt->config_text);
  ctxt->config_text = static_cast<char*>(malloc(size + 1));
  if (!ctxt->config_text) return OTA_ERR_NO_MEMORY;
  int rc = load_json_file(ctxt->config_path, ctxt->config_text, size);
  if (rc != 0) {
    free(ctxt->config_text);
    ctxt->config_text = nullptr;
  }
  return rc;
}

namespace {

// The next escape of a NUL ("\u0000") in a JSON text, or null. Outside its
// strings JSON has no backslash, so escapes are read pairwise from the start.
const char* next_nul_escape(const char* text) {
  for (const char* p = text; *p; p++) {
    if (*p != '\\') continue;
    if (strncmp(p + 1, "u0000", 5) == 0) return p;
    if (!*++p) break;
  }
  return nullptr;
}

bool cut_short(const char* text, const char* whole) {
  if (!text || !whole) return text != whole;
  return strlen(text) != strlen(whole);
}

// Walks `tree` beside `whole`, the same document with its NULs replaced:
// both have the same shape, and a name or string of `tree` that is shorter
// than its twin was cut at a NUL.
void drop_cut_texts(cJSON* tree, const cJSON* whole, const char* func) {
  cJSON* item = tree->child;
  const cJSON* twin = whole->child;
  while (item && twin) {
    cJSON* next = item->next;
    if (cut_short(item->string, twin->string) ||
        (cJSON_IsString(item) && cut_short(item->valuestring, twin->valuestring))) {
      if (func && item->string) {
        ota_log(OTA_LOG_ERROR, func,
                "Ignoring \"%.64s\": a NUL (\\u0000) in its name or text would cut it short\n",
                item->string);
      } else if (func) {
        ota_log(OTA_LOG_ERROR, func,
                "Ignoring an array element: a NUL (\\u0000) in its text would cut it short\n");
      }
      cJSON_Delete(cJSON_DetachItemViaPointer(tree, item));
    } else {
      drop_cut_texts(item, twin, func);
    }
    item = next;
    twin = twin->next;
  }
}

}  // namespace

bool ota_json_holds_nul(const char* text) {
  return next_nul_escape(text) != nullptr;
}

cJSON* ota_json_parse(const char* text, const char* func) {
  cJSON* tree = cJSON_Parse(text);
  if (!tree || !ota_json_holds_nul(text)) return tree;
  // The same text with "\u0001" in place of each "\u0000" has the same shape,
  // and every text in it is whole.
  std::string whole_text(text);
  const char* start = whole_text.c_str();
  for (const char* p = next_nul_escape(start); p; p = next_nul_escape(p + 6)) {
    whole_text[p - start + 5] = '1';
  }
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> whole(cJSON_Parse(whole_text.c_str()),
                                                        &cJSON_Delete);
  if (!whole) {
    cJSON_Delete(tree);
    return nullptr;
  }
  drop_cut_texts(tree, whole.get(), func);
  return tree;
}

int get_json_string_item(const cJSON* obj, const char* name, char* buf, size_t size) {
  const cJSON* item = obj ? cJSON_GetObjectItemCaseSensitive(obj, name) : nullptr;
  if (!item || !cJSON_IsString(item) || !item->valuestring || size == 0) {
    OTA_FATAL("Could not parse \"%s\" from JSON\n", name);
    return OTA_ERR_INVALID;
  }
  snprintf(buf, size, "%s", item->valuestring);
  return 0;
}

const char* get_thing_name(const char* text) {
  const char* slash = strrchr(text, '/');
  return slash ? slash + 1 : text;
}

namespace {

int set_cert_path(ota_context* ctxt, const cJSON* core, const char* key, char* out) {
  char name[OTA_PATH_SIZE];
  int rc = get_json_string_item(core, key, name, sizeof name);
  if (rc != 0) return rc;
  int n = snprintf(out, OTA_PATH_SIZE, "%s/../../certs/%s", ctxt->exe_dir, name);
  // A cut path could name another file: refuse it.
  if (n < 0 || n >= OTA_PATH_SIZE) {
    ota_log(OTA_LOG_FATAL, "parse_config", "Could not parse \"%s\" from JSON\n", key);
    out[0] = '\0';
    return OTA_ERR_INVALID;
  }
  return 0;
}

}  // namespace

int parse_config(ota_context* ctxt) {
  if (!ctxt || !ctxt->config_text) return OTA_ERR_INVALID;
  std::unique_ptr<cJSON, decltype(&cJSON_Delete)> root(ota_json_parse(ctxt->config_text, __func__),
                                                       &cJSON_Delete);
  if (!root) return OTA_ERR_INVALID;
  const cJSON* core = cJSON_GetObjectItemCaseSensitive(root.get(), "coreThing");
  if (!core) return OTA_ERR_INVALID;
  int rc = set_cert_path(ctxt, core, "caPath", ctxt->root_ca_path);
  if (rc == 0) rc = set_cert_path(ctxt, core, "certPath", ctxt->cert_path);
  if (rc == 0) rc = set_cert_path(ctxt, core, "keyPath", ctxt->key_path);
  if (rc == 0) rc = get_json_string_item(core, "iotHost", ctxt->iot_host, sizeof ctxt->iot_host);
  if (rc == 0) rc = get_json_string_item(core, "thingKrn", ctxt->thing_krn, sizeof ctxt->thing_krn);
  if (rc != 0) return rc;
  ctxt->thing_name_ptr = const_cast<char*>(get_thing_name(ctxt->thing_krn));
  if (!*ctxt->thing_name_ptr) {
    OTA_ERROR("Could not find thing name in config.json\n");
    return OTA_ERR_NOT_FOUND;
  }
  return 0;
}

int validate_config_items(ota_context* ctxt) {
  if (access(ctxt->root_ca_path, F_OK) != 0) {
    OTA_FATAL("Could not find rootCA in path %s\n", ctxt->root_ca_path);
    return OTA_ERR_OTHER;
  }
  if (access(ctxt->cert_path, F_OK) != 0) {
    OTA_FATAL("Could not find certificate in path %s\n", ctxt->cert_path);
    return OTA_ERR_OTHER;
  }
  if (access(ctxt->key_path, F_OK) != 0) {
    OTA_FATAL("Could not find key path %s\n", ctxt->key_path);
    return OTA_ERR_OTHER;
  }
  return 0;
}

}  // namespace ota
