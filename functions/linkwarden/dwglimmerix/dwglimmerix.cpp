#include "functions/linkwarden/dwglimmerix/dwglimmerix.h"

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
  msgtranslator::DeviceMessage message;
};

// Routed messages wait here, in the order they came, for room in their
// protocol's queue; one task hands them over, so the handler never waits and
// no task is started per message.
commons::sync::Chan<HandOver>& handOverQueue() {
  static auto* queue = [] {
    auto* q = new commons::sync::Chan<HandOver>(kMaxWaitingMessages);
    std::thread([q] {
      while (auto item = q->Recv()) (void)item->queue->Send(std::move(item->message));
    }).detach();
    return q;
  }();
  return *queue;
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
  HandOver item{protocol->MessageChan,
                msgtranslator::DeviceMessage{deviceId, subject, payload}};
  if (handOverQueue().TrySend(std::move(item)) != commons::sync::SendResult::kSent) {
    log().Error("The message for %s with topic %s was dropped: %d routed messages are already waiting for delivery.",
                deviceId, subject, kMaxWaitingMessages);
  }
  return {};
}

}  // namespace linkwarden::dwglimmerix
