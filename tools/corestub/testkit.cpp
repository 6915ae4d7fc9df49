#include "tools/corestub/testkit.h"

#include "commons/text/strings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <stdexcept>

#include "logging/formatter/formatter.h"

namespace corestub::testkit {

LocalStub::LocalStub() {
  Options o;
  o.port = 0;
  server_ = std::make_unique<Server>(o);
  if (auto err = server_->Start()) throw std::runtime_error("corestub: " + err.Text());
}

int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (commons::text::EqualFoldASCII(n, name)) return v;
  }
  return std::nullopt;
}

class LogCapture::Appender final : public logging::LogAppender {
 public:
  void Close() override {}
  void Flush() override {}
  void LogAppend(const logging::record::LogRecordT& r) override {
    std::lock_guard lock(mu);
    lines.push_back(logging::formatter::FormatLocallanternMessage(r));
    cv.notify_all();
  }
  commons::errors::Error ReloadConfig(const logging::configenv::ExecutionConfig*) override {
    return {};
  }

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> lines;
};

LogCapture::LogCapture(const std::string& loggerName)
    : loggerName_(loggerName), appender_(std::make_shared<Appender>()) {
  static std::atomic<int> n{0};
  appenderName_ = "capture-" + std::to_string(++n);
  (void)logging::GetLogger(loggerName_).AddAppender(appenderName_, appender_);
}

LogCapture::~LogCapture() {
  // Detach by replacing with an appender that drops everything.
  class Drop final : public logging::LogAppender {
   public:
    void Close() override {}
    void Flush() override {}
    void LogAppend(const logging::record::LogRecordT&) override {}
    commons::errors::Error ReloadConfig(const logging::configenv::ExecutionConfig*) override {
      return {};
    }
  };
  (void)logging::GetLogger(loggerName_).AddAppender(appenderName_, std::make_shared<Drop>());
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lock(appender_->mu);
  return appender_->lines;
}

bool LogCapture::WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(appender_->mu);
  return appender_->cv.wait_for(lock, timeout, [&] {
    for (const auto& l : appender_->lines) {
      if (l == line) return true;
    }
    return false;
  });
}

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  ::close(fds[1]);
  out_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(out_, buf, sizeof buf);
      std::lock_guard lock(mu_);
      if (n <= 0) {
        outputEnded_ = true;
        return;
      }
      output_.append(buf, static_cast<size_t>(n));
    }
  });
}

Child::~Child() {
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  if (reader_.joinable()) reader_.join();
  ::close(out_);
}

void Child::Signal(int sig) const {
  ::kill(pid_, sig);
}

std::optional<int> Child::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = st;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(5ms);
  }
  // The exit can be seen before the reader has taken the last output.
  while (status_ && std::chrono::steady_clock::now() < deadline) {
    {
      std::lock_guard lock(mu_);
      if (outputEnded_) break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return status_;
}

bool Child::Running() {
  return !WaitExit(0ms).has_value();
}

std::string Child::Output() const {
  std::lock_guard lock(mu_);
  return output_;
}

bool Child::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

}  // namespace corestub::testkit
