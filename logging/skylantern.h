#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include "commons/errors/errors.h"
#include "commons/sync/mutex.h"
#include "logging/buffer/buffer.h"
#include "logging/logger.h"
#include "service/skylanternlogs/skylanternlogsiface/interface.h"

// The gateway's one log output: lines batched and sent to the platform's
// local log service as PutLogEvents calls.
namespace logging {

using SkylanternLogsAPI = kvo::service::skylanternlogs::skylanternlogsiface::SkylanternLogsAPI;

inline constexpr char kComponentTypeSystem[] = "DuskwillowSystem";
inline constexpr char kLocalSkylanternEndpoint[] = "localhost:8000/2016-11-01/skylantern/logs";
inline constexpr char kLocalSkylanternRegion[] = "localSkylantern";
inline constexpr char kLogStreamName[] = "fromDuskwillowAppender";
inline constexpr std::chrono::milliseconds kFlushPeriod{2500};
// One send may take this long, reading and decoding the reply included,
// before its batch is given up.
inline constexpr std::chrono::milliseconds kSendTimeLimit{1000};
inline constexpr size_t kMaxDueBatches = 1;
// A PutLogEvents reply is a few hundred bytes; a larger one fails its batch
// before it costs memory or decoding time.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 10;
// How much of a failure's error text and of the reply's text form reaches
// standard error: a service's message can be as long as its reply.
inline constexpr size_t kMaxQuotedBytes = 1024;

struct SkylanternOptions {
  std::string endpoint = kLocalSkylanternEndpoint;
  std::chrono::nanoseconds sendTimeLimit = kSendTimeLimit;
  std::chrono::nanoseconds flushPeriod = kFlushPeriod;
  size_t bufferSize = buffer::kMaxCapacity;
  buffer::Clock clock{};
};

class SkylanternAppender final : public LogAppender {
 public:
  SkylanternAppender(std::shared_ptr<SkylanternLogsAPI> client, std::string logGroupName,
                     std::string authToken,
                     std::unique_ptr<buffer::LocalLanternClientBuffer> buffer,
                     const SkylanternOptions& options);
  ~SkylanternAppender() override;

  void LogAppend(const record::LogRecordT& record) override;
  // Sends what the batch holds, then stops the flush task's ticks; returns
  // once every batch taken so far has been sent or given up.
  void Close() override;
  void Flush() override {}
  Error ReloadConfig(const configenv::ExecutionConfig*) override { return {}; }

  const std::string& logGroupName() const { return logGroupName_; }
  // Threads inside LogAppend whose record waits for room.
  size_t waitingThreads() const;

 private:
  using Batch = std::vector<buffer::LocalLanternLogEvent>;

  // Moves the current batch to the batches due for sending.
  void takeBatch() REQUIRES(bufferMu_);
  // One PutLogEvents call; runs on the flush task without any lock held.
  // Takes the lines out of `events` and leaves the list empty.
  void sendToLocalSLN(Batch& events);
  void flushLoop();

  const std::shared_ptr<SkylanternLogsAPI> skylantern_;
  const std::string logGroupName_;
  const std::string authToken_;
  const std::chrono::nanoseconds sendTimeLimit_;
  const std::chrono::nanoseconds flushPeriod_;

  // Guards the batch, the batches due and the flush task's state; taken
  // after the logger's lock, never before it, and never held while a batch
  // is sent: a log service that answers slowly must not hold up every
  // thread that logs (device connections among them).
  mutable commons::sync::Mutex bufferMu_;
  std::unique_ptr<buffer::LocalLanternClientBuffer> eventsBuffer_ GUARDED_BY(bufferMu_);
  // Taken from the buffer and sent one after another, in this order, by the
  // flush task. When kMaxDueBatches wait besides the one being sent, the
  // thread that finds the next batch due waits for room: that bounds the
  // memory, and the wait by one send's time limit.
  std::deque<Batch> due_ GUARDED_BY(bufferMu_);
  // Records enter the batch in the order their threads take the lock. A
  // thread that finds no room puts its record at the end of pending_ and
  // waits; whichever thread finds room next places the pending records, in
  // order, before its own. No thread hands a turn to another, so a moment of
  // back-pressure does not leave every later record waking a thread.
  struct Pending {
    buffer::LocalLanternLogEvent event;
    bool placed = false;
  };
  // Appends the record to the batch, taking the batch first when it is due
  // and there is room among the due ones; false (nothing done) otherwise.
  bool placeLocked(buffer::LocalLanternLogEvent& event) REQUIRES(bufferMu_);
  // Places the pending records, oldest first, as far as there is room.
  void placePendingLocked() REQUIRES(bufferMu_);
  std::deque<Pending*> pending_ GUARDED_BY(bufferMu_);
  // The buffer said the batch is due while there was no room to take it;
  // it is taken as soon as there is.
  bool batchDue_ GUARDED_BY(bufferMu_) = false;
  size_t waiting_ GUARDED_BY(bufferMu_) = 0;
  // A sent batch's emptied list, handed back to the buffer for the next one.
  Batch spare_ GUARDED_BY(bufferMu_);
  bool sending_ GUARDED_BY(bufferMu_) = false;
  bool tickerStopped_ GUARDED_BY(bufferMu_) = false;
  bool destroying_ GUARDED_BY(bufferMu_) = false;
  std::condition_variable work_;  // to the flush task: a batch is due, or the end
  std::condition_variable sent_;  // to loggers and Close: a batch left the queue
  std::thread flushTask_;
};

// The JSON body of a PutLogEvents call with this input, as the protocol's
// builder writes it.
std::string PutLogEventsBody(const kvo::service::skylanternlogs::PutLogEventsInput& input);

// The appender of a component, over its own session and log-service client.
// A session that cannot be made is raised (kvo::session::MustFailure).
commons::errors::Result<std::shared_ptr<SkylanternAppender>> NewSkylanternAppender(
    const std::string& componentType, const std::string& componentName,
    const SkylanternOptions& options = {});

// The appender over a given client; takes the token from the environment.
commons::errors::Result<std::shared_ptr<SkylanternAppender>> newSkylanternAppender(
    std::shared_ptr<SkylanternLogsAPI> client, const std::string& logGroupName, size_t bufferSize,
    const SkylanternOptions& options = {});

}  // namespace logging
