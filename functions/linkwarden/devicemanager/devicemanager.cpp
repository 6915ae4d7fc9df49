#include "functions/linkwarden/devicemanager/devicemanager.h"

#include <atomic>
#include <map>

#include "commons/sync/rwmutex.h"
#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "functions/linkwarden/config/config.h"
#include "logging/logger.h"
#include "logging/utils/utils.h"

namespace linkwarden::devicemanager {
namespace {

logging::PackageLogger log{+[] { return config::LoggerName(); }};

std::string Pointer(const void* p) {
  return commons::text::Format("%v", p);
}

// The device table. Lock: mu. Callers: connection tasks (add, remove), the
// reload on the work task (disconnect), the router-message handler (find).
// Lock order: a connection's client-table lock may be held when mu is taken,
// never the reverse.
struct Table {
  commons::sync::RWMutex mu;
  std::map<std::string, Device> devices GUARDED_BY(mu);

  // Both are reached only through the debug dumps, made with mu held, by way
  // of the formatter, which the analysis cannot follow.
  std::string String() const {
    mu.AssertReaderHeld();
    std::string out = "map[";
    bool first = true;
    for (const auto& [id, d] : devices) {
      if (!first) out += ' ';
      first = false;
      out += id + ":" + d.String();
    }
    return out + "]";
  }
  std::string GoString() const {
    mu.AssertReaderHeld();
    std::string out = "map[string]devicemanager.Device{";
    bool first = true;
    for (const auto& [id, d] : devices) {
      if (!first) out += ", ";
      first = false;
      out += commons::text::Quote(id) + ":" + d.GoString();
    }
    return out + "}";
  }
};

Table& table() {
  static Table* t = new Table;
  return *t;
}

// The termination hand-over: a request the connection does not take within
// the limit (its watcher has ended, or is stuck) counts as a receipt that
// never came, so the table's lock is never held for longer than the limits.
void disconnectDevice(const Device& d) {
  auto r = std::make_shared<receipt>();
  if (!d.terminate || !d.terminate->Send(TerminateMessage{r}, kTerminationWait)) {
    log().Warn("Disconnect receipt timed out.");
    return;
  }
  r->wait();
}

void removeDevice(Table& t, const std::string& deviceId, const std::string& protocol)
    REQUIRES(t.mu) {
  auto it = t.devices.find(deviceId);
  if (it == t.devices.end() || it->second.Protocol != protocol) return;
  log().Info("Removed a device %s(%s) from the system.", deviceId, protocol);
  t.devices.erase(it);
  log().Debug("%#v", t);
}

}  // namespace

void receipt::wait() const {
  if (!raised_.WaitFor(kTerminationWait)) log().Warn("Disconnect receipt timed out.");
}

std::string Device::String() const {
  return "{" + DeviceId + " " + Protocol + " " + Pointer(terminate.get()) + "}";
}

std::string Device::GoString() const {
  return "devicemanager.Device{DeviceId:" + commons::text::Quote(DeviceId) +
         ", Protocol:" + commons::text::Quote(Protocol) +
         ", terminate:(devicemanager.TerminateQueue)(" + Pointer(terminate.get()) + ")}";
}

void Init() {
  log.Take();
  (void)table();
}

Device AddDevice(const std::string& deviceId, const std::string& protocol,
                 std::shared_ptr<TerminateQueue> terminate) {
  Table& t = table();
  commons::sync::WriterLock lock(t.mu);
  if (auto it = t.devices.find(deviceId); it != t.devices.end()) {
    log().Info(
        "Device %s(%s) is already connected. Disconnecting the previous connection before "
        "proceeding.",
        deviceId, protocol);
    const Device previous = it->second;
    disconnectDevice(previous);
    removeDevice(t, deviceId, protocol);
    log().Info("Done terminating device %s(%s), proceeding with adding the device.", deviceId,
               protocol);
  }
  Device d{deviceId, protocol, std::move(terminate)};
  t.devices[deviceId] = d;
  log().Info("Added a new connection %s(%s) to the table.", deviceId, protocol);
  log().Debug("%#v", t);
  return d;
}

void DisconnectAndRemoveDevice(const std::string& deviceId, const std::string& protocol) {
  Table& t = table();
  commons::sync::WriterLock lock(t.mu);
  auto it = t.devices.find(deviceId);
  if (it == t.devices.end()) return;
  const Device d = it->second;
  disconnectDevice(d);
  removeDevice(t, deviceId, protocol);
}

void RemoveDevice(const std::string& deviceId, const std::string& protocol) {
  Table& t = table();
  {
    commons::sync::ReaderLock lock(t.mu);
    auto it = t.devices.find(deviceId);
    if (it == t.devices.end() || it->second.Protocol != protocol) return;
  }
  commons::sync::WriterLock lock(t.mu);
  removeDevice(t, deviceId, protocol);
}

std::optional<Device> FindDevice(const std::string& deviceId) {
  Table& t = table();
  commons::sync::ReaderLock lock(t.mu);
  auto it = t.devices.find(deviceId);
  if (it == t.devices.end()) return std::nullopt;
  return it->second;
}

}  // namespace linkwarden::devicemanager
