#include "functions/linkwarden/dwglimmerix/dwglimmerix.h"

#include <atomic>
#include <functional>
#include <thread>

#include "commons/sync/chan.h"
#include "commons/text/format.h"
#include "functions/linkwarden/config/config.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/msgtranslator/msgtranslator.h"
#include "functions/linkwarden/servermanager/servermanager.h"
#include "logging/logger.h"

namespace linkwarden::dwglimmerix {
namespace {

logging::PackageLogger log{+[] { return config::LoggerName(); }};

struct HandOver {
  msgtranslator::DeviceMessageQueue* queue;
  std::function<void()> queued;  // the protocol's delivery, told of a new message
  msgtranslator::DeviceMessage message;

  void Queued() const {
    if (queued) queued();
  }
};

// Routed messages that find their protocol's queue full wait here, in the
// order they came, and one task hands them over: the handler never waits and
// no task is started per message. Only the work task routes messages, so
// while none waits here a message may go straight into its protocol's queue
// without passing one that came before it.
class HandOverTask {
 public:
  HandOverTask() {
    std::thread([this] {
      while (auto item = waiting_.Recv()) {
        const bool sent =
            item->queue->Send(std::move(item->message)) == commons::sync::SendResult::kSent;
        pending_.fetch_sub(1, std::memory_order_release);
        if (sent) item->Queued();
      }
    }).detach();
  }

  bool Route(HandOver item) {
    if (pending_.load(std::memory_order_acquire) == 0 &&
        item.queue->TrySend(std::move(item.message)) == commons::sync::SendResult::kSent) {
      // The delivery overlaps the IPC server's turn with the handler's answer.
      if (item.queued) tessel::runtime::AfterAnswer(std::move(item.queued));
      return true;
    }
    pending_.fetch_add(1, std::memory_order_acq_rel);
    if (waiting_.TrySend(std::move(item)) == commons::sync::SendResult::kSent) return true;
    pending_.fetch_sub(1, std::memory_order_acq_rel);
    return false;
  }

 private:
  commons::sync::Chan<HandOver> waiting_{kMaxWaitingMessages};
  std::atomic<size_t> pending_{0};  // taken in but not yet in their protocol's queue
};

HandOverTask& handOver() {
  static auto* task = new HandOverTask;
  return *task;
}

commons::errors::Result<std::vector<uint8_t>> improper(const std::string& message) {
  log().Error("Invalid request error: " + message);
  return {{}, commons::errors::New(message)};
}

}  // namespace

DWGlimmerix NewDWGlimmerix() { return DWGlimmerix{}; }

commons::errors::Result<std::vector<uint8_t>> DWGlimmerix::Handle(const std::vector<uint8_t>& payload,
                                                                  const tessel::runtime::Context& ctx) {
  const auto& custom = ctx.ClientContext().Custom();
  auto value = [&](const char* key) -> std::string {
    auto it = custom.find(key);
    return it == custom.end() ? std::string() : it->second;
  };
  if (ctx.ClientContext().NotUTF8()) {
    return improper(commons::text::Format(
        "%s received a message with an improper format. Its client context is not valid UTF-8.",
        ctx.FunctionName()));
  }
  const std::string subject = value("subject");
  if (subject.empty()) {
    return improper(commons::text::Format("%s received a message with an improper format. It requires a subject.",
                                          ctx.FunctionName()));
  }
  if (subject == kReloadSubject) {
    servermanager::ReloadServer();
    return {};
  }
  std::string deviceId = value("deviceId");
  if (deviceId.empty()) {
    return improper(commons::text::Format(
        "%s received a message with an improper format. It requires a device id.", ctx.FunctionName()));
  }
  if (deviceId.starts_with("client/")) deviceId.erase(0, 7);
  log().Info("Message received for %s with topic %s. Will forward the message if the device exists in the system.",
             deviceId, subject);
  auto device = devicemanager::FindDevice(deviceId);
  if (!device) return {};
  auto protocol = msgtranslator::GetProtocol(device->Protocol);
  if (!protocol) {
    const std::string message = commons::text::Format(
        "Unsupported protocal error: Protocol %s is not supported in the Duskwillow.", device->Protocol);
    log().Error(message);
    return {{}, commons::errors::New(message)};
  }
  HandOver item{protocol->MessageChan, std::move(protocol->Queued),
                msgtranslator::DeviceMessage{deviceId, subject, payload}};
  if (!handOver().Route(std::move(item))) {
    log().Error("The message for %s with topic %s was dropped: %d routed messages are already waiting for delivery.",
                deviceId, subject, kMaxWaitingMessages);
  }
  return {};
}

}  // namespace linkwarden::dwglimmerix
