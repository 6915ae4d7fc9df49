#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Test doubles shared by the tests of every layer.
namespace commons::testkit {

// A child process of a test: a program, or a function run in a copy of the
// test. Its standard output and error are collected together. It leads a
// process group of its own, and when the helper goes the whole group is
// killed and the child reaped, so nothing it started outlives the test.
class Child {
 public:
  using Env = std::map<std::string, std::string>;

  // Runs argv[0] (looked up in PATH when it holds no "/") with the test's
  // environment, or with exactly `env`.
  explicit Child(const std::vector<std::string>& argv);
  Child(const std::vector<std::string>& argv, const Env& env);
  // Runs body in a copy of the test, which exits with status 0 once body
  // returns (1 when it throws).
  static Child Fork(const std::function<void()>& body);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  // False when the child could not be started; Output then says why.
  bool started() const;
  pid_t pid() const;
  void Signal(int sig) const;
  // The wait status once it has ended within the timeout; by then Output
  // holds everything it wrote (unless something it started keeps the pipe).
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Its exit status as a shell tells it (128 + the signal that ended it),
  // or -1 when it has not ended within the timeout.
  int ExitCode(std::chrono::milliseconds timeout);
  bool Running();
  std::string Output() const;
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  Child();
  // With env, or with the test's environment when env is null (first, so
  // that a braced {} still means an empty Env to the public one).
  Child(const Env* env, const std::vector<std::string>& argv);
  std::unique_ptr<State> state_;
};

}  // namespace commons::testkit
