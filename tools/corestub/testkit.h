#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/logger.h"
#include "tools/corestub/server.h"

// Helpers shared by the tests that run against the stand-in core runtime.
namespace corestub::testkit {

using namespace std::chrono_literals;

// An in-process stub on a free loopback port, stopped when it goes.
class LocalStub {
 public:
  LocalStub();
  Server& operator*() { return *server_; }
  Server* operator->() { return server_.get(); }
  std::string BaseUrl() const { return server_->BaseUrl(); }

 private:
  std::unique_ptr<Server> server_;
};

// A loopback port on which nothing listens (bound once, then released).
int UnusedPort();

// The value of the first header of that name, compared without regard to case.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

// Keeps the "[LEVEL]-message" lines that reach one logger while it is attached.
class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName);
  ~LogCapture();
  std::vector<std::string> Lines() const;
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const;

 private:
  class Appender;
  std::string loggerName_;
  std::string appenderName_;
  std::shared_ptr<Appender> appender_;
};

// A child program with its own environment; standard output and error are
// collected together. Killed and reaped when it goes.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env);
  ~Child();
  pid_t Pid() const { return pid_; }
  void Signal(int sig) const;
  // The wait status once it has ended within the timeout; by then Output
  // holds everything it wrote (unless something it started keeps the pipe).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;
  bool outputEnded_ = false;  // guarded by mu_
};

}  // namespace corestub::testkit
