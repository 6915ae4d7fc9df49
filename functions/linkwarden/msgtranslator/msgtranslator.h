#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/sync/chan.h"
#include "functions/linkwarden/mqtt/protocol/limits.h"
#include "tessel/tessel.h"

// Between the device protocols and the platform's functions: device messages
// go to the router as asynchronous invocations; the protocol registry tells
// the router-message handler where messages for a protocol's devices go.
namespace linkwarden::msgtranslator {

// A message for a device. Copied into a queue, it belongs to the receiver.
struct DeviceMessage {
  std::string TargetDeviceId;
  std::string Subject;
  std::vector<uint8_t> Payload;
};

using DeviceMessageQueue = commons::sync::Chan<DeviceMessage>;

struct Protocol {
  std::string Name;
  DeviceMessageQueue* MessageChan = nullptr;
  // Called after a message was put on MessageChan; the protocol's delivery
  // takes it from there and never waits. Empty when a task of the protocol's
  // own reads the queue.
  std::function<void()> Queued{};
};

using mqtt::protocol::kMaxPayloadBytes;
using mqtt::protocol::PayloadTooLarge;
inline constexpr size_t kMaxSubjectSlashes = 7;
inline constexpr size_t kMaxSubjectBytes = 256;

// Takes the logger and binds the invoke operation to the default invocation
// client. Runs at start-up before the MQTT package registers its protocol.
void Init();

// Checks the message against the limits and invokes the router with it
// ("Event"); failures are logged and returned.
commons::errors::Error SendMessageToIPC(const std::string& clientId, std::string_view subject,
                                        std::span<const uint8_t> payload);
// The same with a payload the caller gives up: it is sent without a copy.
commons::errors::Error SendMessageToIPC(const std::string& clientId, std::string_view subject,
                                        std::vector<uint8_t>&& payload);

// The registered protocol, or nothing when the name was taken already.
std::optional<Protocol> RegisterProtocol(const std::string& name, DeviceMessageQueue& queue,
                                         std::function<void()> queued = {});
std::optional<Protocol> GetProtocol(const std::string& name);

// The client context of a device message: Base64 of
// {"custom":{"source":"client/<id>","subject":"<subject>"}}.
std::string BuildClientContext(std::string_view clientId, std::string_view subject);

commons::errors::Error validatePayloadAndSubject(std::span<const uint8_t> payload, std::string_view subject);

// The invoke operation every device message goes through; tests replace it.
using InvokeFunc = std::function<commons::errors::Result<tessel::InvokeOutput>(const tessel::InvokeInput&)>;
void SetInvokeFunction(InvokeFunc invoke);

}  // namespace linkwarden::msgtranslator
