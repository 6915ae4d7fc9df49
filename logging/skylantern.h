#pragma once

#include <chrono>
#include <condition_variable>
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
// One send may take this long before its batch is given up: a log service
// that stops answering must not hold every logging thread for longer.
inline constexpr std::chrono::milliseconds kSendTimeLimit{1000};

struct SkylanternOptions {
  std::string endpoint = kLocalSkylanternEndpoint;
  std::chrono::nanoseconds sendTimeLimit = kSendTimeLimit;
  std::chrono::nanoseconds flushPeriod = kFlushPeriod;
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
  // Sends what the batch holds, then stops the flush task's ticks.
  void Close() override;
  void Flush() override {}
  Error ReloadConfig(const configenv::ExecutionConfig*) override { return {}; }

  const std::string& logGroupName() const { return logGroupName_; }

 private:
  void sendToLocalSLN() REQUIRES(bufferMu_);
  void flushLoop();

  const std::shared_ptr<SkylanternLogsAPI> skylantern_;
  const std::string logGroupName_;
  const std::string authToken_;
  const std::chrono::nanoseconds sendTimeLimit_;
  const std::chrono::nanoseconds flushPeriod_;

  // Serialises appends, flush ticks, Close and every send; taken after the
  // logger's lock, never before it.
  commons::sync::Mutex bufferMu_;
  std::unique_ptr<buffer::LocalLanternClientBuffer> eventsBuffer_ GUARDED_BY(bufferMu_);

  // The flush task's ticker.
  std::mutex tickMu_;
  std::condition_variable tickCv_;
  bool tickerStopped_ = false;  // guarded by tickMu_
  bool destroying_ = false;     // guarded by tickMu_
  std::thread flushTask_;
};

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
