#include "commons/testkit/child.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "commons/sync/mutex.h"

extern char** environ;

namespace commons::testkit {

struct Child::State {
  pid_t pid = -1;
  int pidfd = -1;             // readable once the child has ended
  std::optional<int> status;  // once reaped; the test's thread only
  int out = -1;               // read end of the child's output
  int wake[2] = {-1, -1};     // ends the reader early
  std::thread reader;

  // Shared by the reader and the test's thread.
  mutable sync::Mutex mu;
  mutable std::condition_variable changed;
  std::string output GUARDED_BY(mu);
  bool outputEnded GUARDED_BY(mu) = false;

  // Before the child runs: a pipe for its output and one to stop the reader.
  bool MakePipes(int pipeOut[2]) {
    if (::pipe2(pipeOut, O_CLOEXEC) != 0) return false;
    if (::pipe2(wake, O_CLOEXEC) != 0) return false;
    return true;
  }

  // After the start, whether it worked or not.
  void Started(int pipeOut[2], const std::string& failure) {
    if (pipeOut[1] >= 0) ::close(pipeOut[1]);
    out = pipeOut[0];
    if (pid <= 0) {
      sync::MutexLock lock(mu);
      output = failure;
      outputEnded = true;
      return;
    }
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    reader = std::thread([this] { Read(); });
  }

  void Read() {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{out, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) break;
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sync::MutexLock lock(mu);
      output.append(buf, static_cast<size_t>(n));
      changed.notify_all();
    }
    sync::MutexLock lock(mu);
    outputEnded = true;
    changed.notify_all();
  }

  // Sleeps until the child may have ended, at most `left`.
  void AwaitEnd(std::chrono::nanoseconds left) const {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    } else {
      // No pidfd on this kernel: look again soon.
      std::this_thread::sleep_for(
          std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(5)));
    }
  }

  ~State() {
    if (pid > 0) {
      // Even once the leader is reaped: its id stays the group's, and cannot
      // be taken by a new process, while a member lives.
      ::kill(-pid, SIGKILL);
    }
    if (pid > 0 && !status) {
      // The leader may not have made its group yet.
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    if (reader.joinable()) {
      // Something the child started may still hold the pipe open.
      const char byte = 0;
      (void)!::write(wake[1], &byte, 1);
      reader.join();
    }
    for (int fd : {out, pidfd, wake[0], wake[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

namespace {

// Runs argv with env, or with the test's environment when env is null.
pid_t Spawn(const std::vector<std::string>& argv, const Child::Env* env, int outFd,
            std::string& failure) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> envText;
  std::vector<char*> envp;
  if (env) {
    for (const auto& [k, v] : *env) envText.push_back(k + "=" + v);
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDERR_FILENO);
  // A group of its own, and no signal blocked that the test happened to block.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int err = argv.empty() ? EINVAL
                               : ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                                                env ? envp.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    failure = "cannot run " + (argv.empty() ? std::string("nothing") : argv[0]) + ": " +
              std::strerror(err);
    return -1;
  }
  return pid;
}

}  // namespace

Child::Child() : state_(std::make_unique<State>()) {}

Child::Child(const std::vector<std::string>& argv) : Child(nullptr, argv) {}

Child::Child(const std::vector<std::string>& argv, const Env& env) : Child(&env, argv) {}

Child::Child(const Env* env, const std::vector<std::string>& argv) : Child() {
  int pipeOut[2] = {-1, -1};
  std::string failure = "cannot make a pipe";
  if (state_->MakePipes(pipeOut)) state_->pid = Spawn(argv, env, pipeOut[1], failure);
  state_->Started(pipeOut, failure);
}

Child Child::Fork(const std::function<void()>& body) {
  Child c;
  State& s = *c.state_;
  int pipeOut[2] = {-1, -1};
  std::string failure = "cannot make a pipe";
  if (s.MakePipes(pipeOut)) {
    s.pid = ::fork();
    if (s.pid == 0) {
      ::setpgid(0, 0);
      ::dup2(pipeOut[1], STDOUT_FILENO);
      ::dup2(pipeOut[1], STDERR_FILENO);
      int status = 0;
      try {
        body();
      } catch (...) {
        status = 1;
      }
      // A copy of a threaded test leaves without any teardown: a sanitizer's
      // would report the test's threads, which are not in the copy, as leaked.
      ::syscall(SYS_exit_group, status);
      ::_exit(status);
    }
    if (s.pid > 0) ::setpgid(s.pid, s.pid);
    failure = std::string("cannot fork: ") + std::strerror(errno);
  }
  s.Started(pipeOut, failure);
  return c;
}

Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

bool Child::started() const {
  return state_->pid > 0;
}

pid_t Child::pid() const {
  return state_->pid;
}

void Child::Signal(int sig) const {
  if (state_->pid > 0 && !state_->status) ::kill(state_->pid, sig);
}

std::optional<int> Child::WaitExit(std::chrono::milliseconds timeout) {
  State& s = *state_;
  if (s.pid <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!s.status) {
    int st = 0;
    const pid_t r = ::waitpid(s.pid, &st, WNOHANG);
    if (r == s.pid) {
      s.status = st;
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    s.AwaitEnd(left);
  }
  // The exit can be seen before the reader has taken the last output.
  sync::MutexLock lock(s.mu);
  lock.WaitUntil(s.changed, deadline, [&s] {
    s.mu.AssertHeld();
    return s.outputEnded;
  });
  return s.status;
}

int Child::ExitCode(std::chrono::milliseconds timeout) {
  const std::optional<int> status = WaitExit(timeout);
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

bool Child::Running() {
  return started() && !WaitExit(std::chrono::milliseconds(0)).has_value();
}

std::string Child::Output() const {
  sync::MutexLock lock(state_->mu);
  return state_->output;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  State& s = *state_;
  sync::MutexLock lock(s.mu);
  return lock.WaitFor(s.changed, timeout, [&] {
    s.mu.AssertHeld();
    return s.output.find(text) != std::string::npos;
  });
}

}  // namespace commons::testkit
