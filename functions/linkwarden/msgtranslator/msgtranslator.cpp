/*
 * Sends device messages to the router function and keeps the registry of device protocols. Each
 * send checks the payload and subject against the limits, and logs and returns the first limit
 * broken. If none is broken it builds an "Event" invocation whose client context names the device
 * and the subject, and passes it to the invoke operation, which can be replaced. The registry maps
 * protocol names to entries under a reader-writer lock: the first registration of a name stays,
 * and lookups return copies. Init creates the registry and the invoke operation up front and takes
 * the logger.
 */
#include "functions/linkwarden/msgtranslator/msgtranslator.h"

#include <algorithm>
#include <map>

#include "commons/sync/rwmutex.h"
#include "commons/text/format.h"
#include "commons/text/json.h"
#include "commons/text/strings.h"
#include "functions/linkwarden/config/config.h"
#include "logging/logger.h"

namespace linkwarden::msgtranslator {
namespace {

// Written at start-up by the servers that register; read by the router-message handler.
struct Registry {
  commons::sync::RWMutex mu;
  // One entry per name, never removed. An entry holds a pointer to the caller's queue, so the
  // queue must outlive every use of the entry.
  std::map<std::string, Protocol> protocols GUARDED_BY(mu);
};

Registry& protocolRegistry() {
  // Allocated once and never destroyed, so the registry stays valid for the whole process, exit
  // included.
  static Registry* registry = new Registry;
  return *registry;
}

logging::PackageLogger log{+[] { return config::LoggerName(); }};

InvokeFunc& invokeFunction() {
  // By default each message goes through the default invocation client; SetInvokeFunction swaps
  // the whole operation.
  static auto* invoke = new InvokeFunc(
      [](const tessel::InvokeInput& in) { return tessel::DefaultClient().Invoke(in); });
  return *invoke;
}

}  // namespace

void Init() {
  // Touching both statics here builds them at start-up rather than on first use.
  log.Take();
  (void)protocolRegistry();
  (void)invokeFunction();
}

void SetInvokeFunction(InvokeFunc invoke) {
  invokeFunction() = std::move(invoke);
}

commons::errors::Error validatePayloadAndSubject(std::span<const uint8_t> payload,
                                                 std::string_view subject) {
  // The checks run in a fixed order and the first one broken is reported. A 131073-byte payload
  // with a 257-byte subject reports the size; nine slashes plus 300 more bytes report the slashes.
  if (payload.size() > kMaxPayloadBytes) return PayloadTooLarge();
  // Counts slashes, not segments: "1/2/3/4/5/6/7/8" has 7 and passes, while one more segment makes
  // 8 and is refused.
  if (static_cast<size_t>(std::count(subject.begin(), subject.end(), '/')) > kMaxSubjectSlashes) {
    return commons::text::Errorf("The message subject contains more than %d slashes.",
                                 kMaxSubjectSlashes);
  }
  // The length is in bytes: 256 passes and 257 is refused.
  if (subject.size() > kMaxSubjectBytes) {
    return commons::text::Errorf("The message subject exceeded max allowed size of %d bytes.",
                                 kMaxSubjectBytes);
  }
  // An empty error means the message is within every limit.
  return {};
}

std::string BuildClientContext(std::string_view clientId, std::string_view subject) {
  // Written compactly with the keys of each object in byte order.
  std::string json = R"({"custom":{"source":)";
  commons::text::AppendJSONString(json, std::string("client/") + std::string(clientId),
                                  commons::text::JSONEscape::kHTMLSafe);
  json += R"(,"subject":)";
  commons::text::AppendJSONString(json, subject, commons::text::JSONEscape::kHTMLSafe);
  json += "}}";
  // The whole JSON object is Base64-encoded as it stands.
  return commons::text::Base64Encode(json);
}

namespace {

// Validates and logs at ERROR; callers return the same error unchanged.
commons::errors::Error Refused(std::span<const uint8_t> payload, std::string_view subject) {
  auto err = validatePayloadAndSubject(payload, subject);
  // The limit texts are the whole message.
  if (err) log().Error(err.Text());
  return err;
}

}  // namespace

commons::errors::Error SendMessageToIPC(const std::string& clientId, std::string_view subject,
                                        std::span<const uint8_t> payload) {
  // The check comes before the copy, so an oversized payload is never copied. The vector overload
  // checks again, but that check can only pass.
  if (auto err = Refused(payload, subject)) return err;
  return SendMessageToIPC(clientId, subject, std::vector<uint8_t>(payload.begin(), payload.end()));
}

commons::errors::Error SendMessageToIPC(const std::string& clientId, std::string_view subject,
                                        std::vector<uint8_t>&& payload) {
  // Callers can reach this overload directly with a moved payload, so it checks on its own.
  if (auto err = Refused(payload, subject)) return err;
  tessel::InvokeInput in;
  in.ClientContext = BuildClientContext(clientId, subject);
  in.FunctionName = config::RouterFunctionKrn();
  in.InvocationType = "Event";
  in.Payload = std::move(payload);
  log().Debug("%#v", commons::text::Bytes{in.Payload});
  log().Debug("%#v", in.ClientContext);
  // Calls whatever operation is current at this moment; tests make it record the input.
  auto out = invokeFunction()(in);
  if (out.err) {
    // The caller gets the invoke error itself, after it is logged.
    log().Error("The system was not able to send the message to the target tessel: %s", out.err);
    return out.err;
  }
  log().Info("Message sent from device (%s) with subject (%s).", clientId, subject);
  return {};
}

std::optional<Protocol> RegisterProtocol(const std::string& name, DeviceMessageQueue& queue,
                                         std::function<void()> queued) {
  auto& r = protocolRegistry();
  commons::sync::WriterLock lock(r.mu);
  // A duplicate name keeps the first queue and callback; the second caller gets nothing back.
  if (r.protocols.contains(name)) {
    log().Warn(
        "Protocol (%s) already registered in the system. You cannot register two protocols of the "
        "same name.",
        name);
    return std::nullopt;
  }
  // The registry keeps one copy and the caller gets another; both point to the same queue.
  Protocol p{name, &queue, std::move(queued)};
  r.protocols.emplace(name, p);
  log().Debug("Protocol (%s) is added to the system.", name);
  return p;
}

std::optional<Protocol> GetProtocol(const std::string& name) {
  auto& r = protocolRegistry();
  commons::sync::ReaderLock lock(r.mu);
  auto it = r.protocols.find(name);
  if (it == r.protocols.end()) return std::nullopt;
  return it->second;
}

}  // namespace linkwarden::msgtranslator
