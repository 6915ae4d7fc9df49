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
    std::lock_guard lock(tickMu_);
    destroying_ = true;
  }
  tickCv_.notify_all();
  flushTask_.join();
}

void SkylanternAppender::LogAppend(const record::LogRecordT& record) {
  // Device texts (client identifiers, topics) reach lines; the batch is JSON
  // and one stray byte would make the service refuse all of it.
  buffer::LocalLanternLogEvent event{
      commons::text::ToValidUTF8(formatter::FormatLocallanternMessage(record)), record.Created};
  commons::sync::MutexLock lock(bufferMu_);
  if (eventsBuffer_->ShouldSend(&event)) sendToLocalSLN();
  (void)eventsBuffer_->AppendEvent(event);
}

void SkylanternAppender::Close() {
  {
    commons::sync::MutexLock lock(bufferMu_);
    sendToLocalSLN();
  }
  std::lock_guard lock(tickMu_);
  tickerStopped_ = true;
}

void SkylanternAppender::flushLoop() {
  std::unique_lock lock(tickMu_);
  for (;;) {
    // A stopped ticker never ticks again; the task then only waits for the
    // appender's end.
    if (tickerStopped_) {
      tickCv_.wait(lock, [this] { return destroying_; });
      return;
    }
    if (tickCv_.wait_for(lock, flushPeriod_, [this] { return destroying_ || tickerStopped_; })) {
      if (destroying_) return;
      continue;
    }
    lock.unlock();
    {
      commons::sync::MutexLock bufferLock(bufferMu_);
      if (eventsBuffer_->ShouldSend(nullptr)) sendToLocalSLN();
    }
    lock.lock();
  }
}

void SkylanternAppender::sendToLocalSLN() {
  auto input = std::make_shared<sl::PutLogEventsInput>();
  input->LogEvents = eventsBuffer_->GetEvents();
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
  // A failed batch is dropped, never sent again.
  eventsBuffer_->ClearBuffer();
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
  return newSkylanternAppender(std::move(client), group, buffer::kMaxCapacity, options);
}

}  // namespace logging
