#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Test doubles shared by the tests of every layer.
namespace commons::testkit {

// Changes variables of the process's environment for one scope. Each
// variable it touches is put back as it was when the scope began (its old
// value, or unset when it had none) once the helper goes, however the scope
// is left: a failed assertion that returns early leaves no trace for the
// next test. Like setenv itself, for the test's thread while no other
// thread reads the environment.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets each variable to its value. A list of pairs rather than a vector: a
  // vector of pairs would also take a single pair of C strings as an
  // iterator range, which makes a one-variable list ambiguous.
  explicit ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values) {
    for (const auto& [name, value] : values) Set(name, value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Restore(); }

  void Set(const std::string& name, const std::string& value) {
    Save(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void Unset(const std::string& name) {
    Save(name);
    ::unsetenv(name.c_str());
  }

  // Puts every variable back now, for a test that must see the old
  // environment before the scope ends (a reload of what depends on it).
  void Restore() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    saved_.clear();
  }

 private:
  // Only the value from before the first change counts.
  void Save(const std::string& name) {
    for (const auto& [saved, value] : saved_) {
      if (saved == name) return;
    }
    const char* value = std::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace commons::testkit
