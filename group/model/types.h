#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"

// The checked values of the group document. Each decoder stores only what it accepts and
// otherwise returns the refusal that fails the whole document.
namespace group::model {

// A record's severity, 1 (TRACE) to 6 (FATAL).
class LogLevel {
 public:
  static const LogLevel kTrace;
  static const LogLevel kDebug;
  static const LogLevel kInfo;
  static const LogLevel kWarn;
  static const LogLevel kError;
  static const LogLevel kFatal;

  constexpr LogLevel() = default;
  constexpr explicit LogLevel(int64_t value) : value_(value) {}

  constexpr int64_t value() const { return value_; }
  constexpr bool Valid() const { return value_ >= 1 && value_ <= 6; }
  // "TRACE" ... "FATAL". Any other value is a programming error and aborts the process.
  std::string String() const;
  // Accepts exactly the six upper-case texts.
  commons::errors::Error UnmarshalText(std::string_view text);

  constexpr auto operator<=>(const LogLevel&) const = default;

 private:
  int64_t value_ = 0;
};

inline constexpr LogLevel LogLevel::kTrace{1};
inline constexpr LogLevel LogLevel::kDebug{2};
inline constexpr LogLevel LogLevel::kInfo{3};
inline constexpr LogLevel LogLevel::kWarn{4};
inline constexpr LogLevel LogLevel::kError{5};
inline constexpr LogLevel LogLevel::kFatal{6};

// Where log records are kept: "FileSystem" or "KVOSkylantern".
class StorageType {
 public:
  StorageType() = default;
  explicit StorageType(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  commons::errors::Error UnmarshalText(std::string_view text);

  bool operator==(const StorageType&) const = default;
  bool operator==(std::string_view text) const { return value_ == text; }

 private:
  std::string value_;
};

// Whose records a logging entry is about: "Crash", "Tessel" or "DuskwillowSystem".
class ComponentType {
 public:
  ComponentType() = default;
  explicit ComponentType(std::string value) : value_(std::move(value)) {}

  const std::string& String() const { return value_; }
  commons::errors::Error UnmarshalText(std::string_view text);

  bool operator==(const ComponentType&) const = default;
  bool operator==(std::string_view text) const { return value_ == text; }

 private:
  std::string value_;
};

// How long log records are kept; never negative once decoded.
class Retention {
 public:
  Retention() = default;
  explicit Retention(std::chrono::nanoseconds value) : value_(value) {}

  std::chrono::nanoseconds value() const { return value_; }
  // The standard duration syntax ("720h", "1.5h", "90s").
  commons::errors::Error UnmarshalText(std::string_view text);

  bool operator==(const Retention&) const = default;

 private:
  std::chrono::nanoseconds value_{0};
};

// Space for log records, in bytes; the document gives it as a bare integer of kilobytes.
class Size {
 public:
  static constexpr std::string_view kPattern = R"(^(\d+)$)";

  Size() = default;
  explicit Size(int64_t bytes) : bytes_(bytes) {}

  int64_t value() const { return bytes_; }
  // Takes the value's raw JSON text, so a quoted number, a sign, a fraction or null is refused.
  commons::errors::Error UnmarshalJSON(std::string_view raw);

  bool operator==(const Size&) const = default;

 private:
  int64_t bytes_ = 0;
};

}  // namespace group::model
