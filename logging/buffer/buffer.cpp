#include "logging/buffer/buffer.h"

#include <type_traits>

#include "commons/text/format.h"

namespace logging::buffer {
namespace {

using commons::errors::Error;

class localLanternClientBuffer final : public LocalLanternClientBuffer {
 public:
  localLanternClientBuffer(size_t capacity, Clock clock)
      : clock_(std::move(clock)), capacity_(capacity), oldestTimestamp_(clock_.wall()) {
    // Reserved once: appending never grows the list, clearing keeps it.
    eventsBuffer_.reserve(capacity);
  }

  Error AppendEvent(const LocalLanternLogEvent& event) override {
    return append(event.Data, event.Timestamp);
  }

  Error AppendEvent(LocalLanternLogEvent&& event) override {
    return append(std::move(event.Data), event.Timestamp);
  }

  void ClearBuffer() override {
    totalLogEventByteSize_ = 0;
    eventsBuffer_.clear();
  }

  std::vector<std::shared_ptr<InputLogEvent>> GetEvents() const override {
    return ToInputLogEvents(eventsBuffer_);
  }

  std::vector<LocalLanternLogEvent> TakeEvents(std::vector<LocalLanternLogEvent> next) override {
    next.clear();
    next.reserve(capacity_);
    next.swap(eventsBuffer_);
    totalLogEventByteSize_ = 0;
    return next;
  }

  bool ShouldSend(const LocalLanternLogEvent* event) override {
    const auto now = clock_.monotonic();
    if (!staleAt_) staleAt_ = now + kStaleAfter;
    // Each running-out of the timer is consumed by exactly one call.
    if (now >= *staleAt_) {
      staleAt_ = now + kStaleAfter;
      return !eventsBuffer_.empty();
    }
    if (event == nullptr) return false;
    if (event->Timestamp > oldestTimestamp_ + kMaxBatchSpan) return !eventsBuffer_.empty();
    if (totalLogEventByteSize_ + static_cast<int64_t>(event->Data.size()) + kEventOverheadBytes >
        kMaxBatchBytes) {
      return true;
    }
    return eventsBuffer_.size() >= capacity_;
  }

 private:
  Error append(std::string data, std::chrono::system_clock::time_point timestamp) {
    if (eventsBuffer_.size() >= capacity_) {
      return commons::errors::New(
          commons::text::Format("buffer is already at its max capacity: %v", capacity_));
    }
    if (eventsBuffer_.empty()) oldestTimestamp_ = timestamp;
    totalLogEventByteSize_ += static_cast<int64_t>(data.size()) + kEventOverheadBytes;
    // Kept as given: the appender's lock is held here, and the records of
    // the call are made when the batch is taken.
    eventsBuffer_.push_back({std::move(data), timestamp});
    return {};
  }

  Clock clock_;
  size_t capacity_;
  std::chrono::system_clock::time_point oldestTimestamp_;
  int64_t totalLogEventByteSize_ = 0;
  std::vector<LocalLanternLogEvent> eventsBuffer_;
  // The stale-batch timer: unset until the first ShouldSend, then the
  // moment it runs out.
  std::optional<std::chrono::steady_clock::time_point> staleAt_;
};

template <class Events>
std::vector<std::shared_ptr<InputLogEvent>> toInputLogEvents(Events&& events) {
  std::vector<std::shared_ptr<InputLogEvent>> out;
  out.reserve(events.size());
  for (auto& e : events) {
    auto stored = std::make_shared<InputLogEvent>();
    if constexpr (std::is_const_v<std::remove_reference_t<Events>>) {
      stored->Message = e.Data;
    } else {
      stored->Message = std::move(e.Data);
    }
    // Integer division truncates towards zero, as the millisecond count must.
    stored->Timestamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(e.Timestamp.time_since_epoch()).count() /
        1000000;
    out.push_back(std::move(stored));
  }
  return out;
}

}  // namespace

std::vector<std::shared_ptr<InputLogEvent>> ToInputLogEvents(
    const std::vector<LocalLanternLogEvent>& events) {
  return toInputLogEvents(events);
}

std::vector<std::shared_ptr<InputLogEvent>> ToInputLogEvents(
    std::vector<LocalLanternLogEvent>&& events) {
  return toInputLogEvents(events);
}

commons::errors::Result<std::unique_ptr<LocalLanternClientBuffer>> NewLocalLanternClientBuffer(
    size_t size, Clock clock) {
  if (size > kMaxCapacity) {
    // The limit, not the size asked for, fills the text.
    return {nullptr, commons::errors::New(commons::text::Format(
                         "buffer size can not be larger than %v", kMaxCapacity))};
  }
  return {std::make_unique<localLanternClientBuffer>(size, std::move(clock)), {}};
}

}  // namespace logging::buffer
