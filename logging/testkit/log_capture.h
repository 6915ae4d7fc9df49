#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

// Test doubles for the tests of the logging core and of everything that
// logs through it.
namespace logging::testkit {

// Keeps the "[LEVEL]-message" lines that reach one logger while it is attached.
class LogCapture {
 public:
  explicit LogCapture(const std::string& loggerName);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  bool WaitForLine(const std::string& line, std::chrono::milliseconds timeout) const;

 private:
  class Appender;
  std::string loggerName_;
  std::string appenderName_;
  std::shared_ptr<Appender> appender_;
};

}  // namespace logging::testkit
