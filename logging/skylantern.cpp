#include "logging/skylantern.h"

#include <cstdio>
#include <cstdlib>

#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "kvo/config.h"
#include "kvo/context.h"
#include "kvo/credentials/credentials.h"
#include "kvo/session/session.h"
#include "logging/formatter/formatter.h"
#include "service/skylanternlogs/service.h"

namespace logging {
namespace {

namespace sl = kvo::service::skylanternlogs;

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

SkylanternAppender::SkylanternAppender(std::shared_ptr<SkylanternLogsAPI> client,
                                       std::string logGroupName, std::string authToken,
                                       std::unique_ptr<buffer::LocalLanternClientBuffer> buffer,
                                       const SkylanternOptions& options)
    : skylantern_(std::move(client)),
      logGroupName_(std::move(logGroupName)),
      authToken_(std::move(authToken)),
      sendTimeLimit_(options.sendTimeLimit),
      flushPeriod_(options.flushPeriod),
      eventsBuffer_(std::move(buffer)) {
  flushTask_ = std::thread([this] { flushLoop(); });
}

SkylanternAppender::~SkylanternAppender() {
  {
    commons::sync::MutexLock lock(bufferMu_);
    destroying_ = true;
  }
  work_.notify_all();
  sent_.notify_all();
  flushTask_.join();
}

void SkylanternAppender::LogAppend(const record::LogRecordT& record) {
  // Device texts (client identifiers, topics) reach lines; the batch is JSON
  // and one stray byte would make the service refuse all of it.
  buffer::LocalLanternLogEvent event{
      commons::text::ToValidUTF8(formatter::FormatLocallanternMessage(record)), record.Created};
  commons::sync::MutexLock lock(bufferMu_);
  while (!destroying_ && eventsBuffer_->ShouldSend(&event)) {
    const uint64_t batch = batchesTaken_;
    lock.Wait(sent_, [&] {
      bufferMu_.AssertHeld();
      return due_.size() < kMaxDueBatches || batchesTaken_ != batch || destroying_;
    });
    if (batchesTaken_ == batch) {
      takeBatch();
      break;
    }
    // Another thread took it while this one waited; the next batch may be
    // due already.
  }
  (void)eventsBuffer_->AppendEvent(std::move(event));
}

void SkylanternAppender::Close() {
  commons::sync::MutexLock lock(bufferMu_);
  // Taken even when empty: the client then refuses the call and the failure
  // line is written, as for any batch that was not taken.
  takeBatch();
  tickerStopped_ = true;
  lock.Wait(sent_, [this] {
    bufferMu_.AssertHeld();
    return (due_.empty() && !sending_) || destroying_;
  });
}

void SkylanternAppender::takeBatch() {
  // A batch is sent once, whatever comes of it.
  due_.push_back(eventsBuffer_->TakeEvents(std::move(spare_)));
  spare_ = {};
  ++batchesTaken_;
  work_.notify_one();
}

void SkylanternAppender::flushLoop() {
  commons::sync::MutexLock lock(bufferMu_);
  auto nextTick = std::chrono::steady_clock::now() + flushPeriod_;
  for (;;) {
    if (destroying_) return;
    if (!due_.empty()) {
      Batch batch = std::move(due_.front());
      due_.pop_front();
      sending_ = true;
      sent_.notify_all();
      lock.unlock();
      sendToLocalSLN(batch);
      lock.lock();
      spare_ = std::move(batch);
      sending_ = false;
      sent_.notify_all();
      continue;
    }
    // A stopped ticker never ticks again; the task then only sends what
    // Close takes and waits for the appender's end.
    if (tickerStopped_) {
      lock.Wait(work_, [this] {
        bufferMu_.AssertHeld();
        return destroying_ || !due_.empty();
      });
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextTick) {
      nextTick = now + flushPeriod_;
      if (eventsBuffer_->ShouldSend(nullptr)) takeBatch();
      continue;
    }
    lock.WaitUntil(work_, nextTick, [this] {
      bufferMu_.AssertHeld();
      return destroying_ || !due_.empty();
    });
  }
}

void SkylanternAppender::sendToLocalSLN(Batch& events) {
  auto input = std::make_shared<sl::PutLogEventsInput>();
  input->LogEvents = buffer::ToInputLogEvents(std::move(events));
  events.clear();
  input->LogGroupName = logGroupName_;
  input->LogStreamName = kLogStreamName;

  auto op = skylantern_->PutLogEventsRequest(input);
  op.Request->HTTPRequest->header.Set("Authorization", authToken_);
  auto bounded = kvo::WithTimeout(kvo::DefaultContext(), sendTimeLimit_);
  op.Request->SetContext(bounded.ctx);
  auto err = op.Request->Send();
  bounded.cancel();
  if (err) {
    const std::string line = commons::text::Format(
        "[%s] Failed to invoke PutLogEvents on local Skylantern, logGroup: %s, error: %v, "
        "response: %v\n",
        commons::text::FormatRFC3339Nano(std::chrono::system_clock::now()), logGroupName_, err,
        op.Output->String());
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

commons::errors::Result<std::shared_ptr<SkylanternAppender>> newSkylanternAppender(
    std::shared_ptr<SkylanternLogsAPI> client, const std::string& logGroupName, size_t bufferSize,
    const SkylanternOptions& options) {
  const std::string token = Getenv("KVO_CONTAINER_AUTHORIZATION_TOKEN");
  if (token.empty()) {
    return {nullptr, commons::text::Errorf("Missing authToken: %s", token)};
  }
  auto buffer = buffer::NewLocalLanternClientBuffer(bufferSize, options.clock);
  if (buffer.err) return {nullptr, buffer.err};
  return {std::make_shared<SkylanternAppender>(std::move(client), logGroupName, token,
                                               std::move(buffer.value), options),
          {}};
}

commons::errors::Result<std::shared_ptr<SkylanternAppender>> NewSkylanternAppender(
    const std::string& componentType, const std::string& componentName,
    const SkylanternOptions& options) {
  if (componentType != kComponentTypeSystem) {
    return {nullptr, commons::text::Errorf("invalid componentType, expected: %s, got: %s",
                                           kComponentTypeSystem, componentType)};
  }
  kvo::Config cfg;
  cfg.Credentials = kvo::credentials::UnsignedCredentials();
  cfg.Endpoint = options.endpoint;
  cfg.Region = kLocalSkylanternRegion;
  cfg.DisableSSL = true;
  cfg.MaxRetries = 0;
  auto sess = kvo::session::Must(kvo::session::NewSession({&cfg}));

  const std::string group =
      commons::text::CleanPath("/" + componentType + "/" + commons::text::CleanPath(componentName));
  auto client = sl::New(*sess);
  return newSkylanternAppender(std::move(client), group, options.bufferSize, options);
}

}  // namespace logging
