#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "service/skylanternlogs/records.h"

// The batch of the local log-service appender: the events of the next
// PutLogEvents call, their counted size, and when the batch is due.
namespace logging::buffer {

using InputLogEvent = kvo::service::skylanternlogs::InputLogEvent;

inline constexpr size_t kMaxCapacity = 10000;
inline constexpr int64_t kMaxBatchBytes = 1048576;
// The service counts this much per event on top of its message bytes.
inline constexpr int64_t kEventOverheadBytes = 26;
inline constexpr std::chrono::hours kMaxBatchSpan{24};
inline constexpr std::chrono::seconds kStaleAfter{5};

// One line offered to the buffer.
struct LocalLanternLogEvent {
  std::string Data;
  std::chrono::system_clock::time_point Timestamp;
};

// The time sources of a buffer: wall-clock time for the batch's oldest event
// at creation, a monotonic clock for the stale-batch timer. Tests pass fakes.
struct Clock {
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
};

// Not safe for use from several threads: the appender calls it under its
// buffer lock.
class LocalLanternClientBuffer {
 public:
  virtual ~LocalLanternClientBuffer() = default;
  virtual commons::errors::Error AppendEvent(const LocalLanternLogEvent& event) = 0;
  // The same, taking the event's text instead of copying it.
  virtual commons::errors::Error AppendEvent(LocalLanternLogEvent&& event) = 0;
  virtual void ClearBuffer() = 0;
  // The current events, by reference; later appends and clearing leave the
  // returned list alone.
  virtual std::vector<std::shared_ptr<InputLogEvent>> GetEvents() const = 0;
  // The current events as they were appended, leaving the buffer cleared:
  // what GetEvents and ClearBuffer give together, without copying a line.
  // `next` becomes the storage of the following batch: handing back a list
  // taken before reuses memory that is already in place.
  virtual std::vector<LocalLanternLogEvent> TakeEvents(std::vector<LocalLanternLogEvent> next = {}) = 0;
  // Whether the batch must be sent before `event` (or, with none, on a
  // flush tick) is appended.
  virtual bool ShouldSend(const LocalLanternLogEvent* event) = 0;
};

// The events of a PutLogEvents call: each line with its time in whole
// milliseconds since 1970. The second form moves the lines out and leaves
// the list's storage to the caller.
std::vector<std::shared_ptr<InputLogEvent>> ToInputLogEvents(
    const std::vector<LocalLanternLogEvent>& events);
std::vector<std::shared_ptr<InputLogEvent>> ToInputLogEvents(
    std::vector<LocalLanternLogEvent>&& events);

commons::errors::Result<std::unique_ptr<LocalLanternClientBuffer>> NewLocalLanternClientBuffer(
    size_t size, Clock clock = {});

}  // namespace logging::buffer
