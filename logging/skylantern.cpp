#include "logging/skylantern.h"

#include <cstdio>
#include <cstdlib>

#include "commons/http/transport.h"
#include "commons/text/env.h"
#include "commons/text/format.h"
#include "commons/text/json.h"
#include "commons/text/strings.h"
#include "kvo/config.h"
#include "kvo/credentials/credentials.h"
#include "kvo/session/session.h"
#include "logging/formatter/formatter.h"
#include "service/skylanternlogs/service.h"

namespace logging {
namespace {

namespace sl = kvo::service::skylanternlogs;

void AppendHexByte(std::string& out, const char* lead, unsigned value) {
  out += lead;
  commons::text::AppendHex(out, value, 2);
}

// At most kMaxQuotedBytes of `text`, cut on a character boundary, with what
// was left out counted. With `escape`, control characters (C0, DEL, C1) and
// bytes that are not UTF-8 are written escaped, so that the text can
// neither break the line nor steer a terminal.
std::string Bounded(std::string_view text, bool escape) {
  std::string out;
  size_t i = 0;
  while (i < text.size() && out.size() < kMaxQuotedBytes) {
    const auto [r, width] = commons::text::DecodeRune(text, i);
    const bool invalid = width == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
    if (escape && invalid) {
      AppendHexByte(out, "\\x", static_cast<unsigned char>(text[i]));
    } else if (escape && r == '\n') {
      out += "\\n";
    } else if (escape && r == '\r') {
      out += "\\r";
    } else if (escape && r == '\t') {
      out += "\\t";
    } else if (escape && (r < 0x20 || r == 0x7f)) {
      AppendHexByte(out, "\\x", r);
    } else if (escape && r >= 0x80 && r <= 0x9f) {
      AppendHexByte(out, "\\u00", r);
    } else {
      out.append(text.substr(i, width));
    }
    i += width;
  }
  if (i < text.size()) out += commons::text::Format("... (%d more bytes)", text.size() - i);
  return out;
}

}  // namespace

std::string PutLogEventsBody(const sl::PutLogEventsInput& input) {
  constexpr auto kEscape = commons::text::JSONEscape::kBytes;
  std::string out;
  size_t bytes = 64 + input.LogGroupName.value_or("").size();
  if (input.LogEvents) {
    for (const auto& e : *input.LogEvents) bytes += (e && e->Message ? e->Message->size() : 0) + 48;
  }
  out.reserve(bytes);
  out += '{';
  bool firstMember = true;
  auto member = [&](std::string_view key) {
    if (!firstMember) out += ',';
    firstMember = false;
    commons::text::AppendJSONString(out, key, kEscape);
    out += ':';
  };
  if (input.LogEvents) {
    member("logEvents");
    out += '[';
    bool firstEvent = true;
    for (const auto& e : *input.LogEvents) {
      if (!e) continue;
      if (!firstEvent) out += ',';
      firstEvent = false;
      out += '{';
      if (e->Message) {
        out += "\"message\":";
        commons::text::AppendJSONString(out, *e->Message, kEscape);
      }
      if (e->Timestamp) {
        if (e->Message) out += ',';
        out += "\"timestamp\":";
        out += std::to_string(*e->Timestamp);
      }
      out += '}';
    }
    out += ']';
  }
  for (const auto& [key, value] : {std::pair{"logGroupName", &input.LogGroupName},
                                   std::pair{"logStreamName", &input.LogStreamName},
                                   std::pair{"sequenceToken", &input.SequenceToken}}) {
    if (!*value) continue;
    member(key);
    commons::text::AppendJSONString(out, **value, kEscape);
  }
  out += '}';
  return out;
}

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
  if (pending_.empty() && placeLocked(event)) return;
  Pending mine{std::move(event)};
  pending_.push_back(&mine);
  ++waiting_;
  while (!mine.placed) {
    lock.Wait(sent_, [&] {
      bufferMu_.AssertHeld();
      return mine.placed || due_.size() < kMaxDueBatches || destroying_;
    });
    placePendingLocked();
  }
  --waiting_;
}

bool SkylanternAppender::placeLocked(buffer::LocalLanternLogEvent& event) {
  if (!destroying_ && (batchDue_ || eventsBuffer_->ShouldSend(&event))) {
    // The stale timer's expiry is consumed by the question: asking again
    // once there is room would hold the batch until the timer runs out anew.
    if (due_.size() >= kMaxDueBatches) {
      batchDue_ = true;
      return false;
    }
    takeBatch();
  }
  (void)eventsBuffer_->AppendEvent(std::move(event));
  return true;
}

void SkylanternAppender::placePendingLocked() {
  bool placed = false;
  while (!pending_.empty() && placeLocked(pending_.front()->event)) {
    pending_.front()->placed = true;
    pending_.pop_front();
    placed = true;
  }
  if (placed) sent_.notify_all();
}

size_t SkylanternAppender::waitingThreads() const {
  commons::sync::MutexLock lock(bufferMu_);
  return waiting_;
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
  batchDue_ = false;
  // A batch is sent once, whatever comes of it.
  due_.push_back(eventsBuffer_->TakeEvents(std::move(spare_)));
  spare_ = {};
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
  // The protocol's builder looks every member of every event up by name,
  // which cost more than the rest of a line's way together. It builds the
  // call (target, content type) from the input without its events; the body
  // is then written here from the same records, byte for byte as it would
  // have written it. Validation, which runs before, still sees every event.
  auto aside = std::make_shared<decltype(input->LogEvents)>();
  auto& build = op.Request->Handlers.Build;
  build.PushFrontNamed({"logging.SetEventsAside",
                        [input, aside](kvo::request::Request&) { aside->swap(input->LogEvents); }});
  build.PushBackNamed({"logging.PutLogEventsBody", [input, aside](kvo::request::Request& r) {
                         aside->swap(input->LogEvents);
                         if (!r.Error) r.SetBufferBody(PutLogEventsBody(*input));
                       }});
  auto err = op.Request->SendWithin(sendTimeLimit_);
  if (err) {
    // The reply's text form keeps its line breaks; its texts are quoted.
    const std::string line = commons::text::Format(
        "[%s] Failed to invoke PutLogEvents on local Skylantern, logGroup: %s, error: %v, "
        "response: %v\n",
        commons::text::FormatRFC3339Nano(std::chrono::system_clock::now()), logGroupName_,
        Bounded(err.Text(), true), Bounded(op.Output->String(), false));
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

commons::errors::Result<std::shared_ptr<SkylanternAppender>> newSkylanternAppender(
    std::shared_ptr<SkylanternLogsAPI> client, const std::string& logGroupName, size_t bufferSize,
    const SkylanternOptions& options) {
  const std::string token = commons::text::Getenv("KVO_CONTAINER_AUTHORIZATION_TOKEN");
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
  // The session keeps its own client; the appender's reads at most
  // kMaxReplyBytes of a reply. The service is plain HTTP on loopback, so no
  // roots are needed.
  kvo::Config replies;
  commons::http::TransportOptions transport;
  transport.maxBodyBytes = kMaxReplyBytes;
  replies.HTTPClient =
      std::make_shared<commons::http::HTTPClient>(commons::http::NewTransport(transport));
  const kvo::Config* further[] = {&replies};
  auto client = sl::New(*sess, further);
  return newSkylanternAppender(std::move(client), group, options.bufferSize, options);
}

}  // namespace logging
