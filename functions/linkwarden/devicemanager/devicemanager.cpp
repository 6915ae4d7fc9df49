#include "functions/linkwarden/devicemanager/devicemanager.h"

#include <atomic>
#include <set>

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
  // By identifier, which each entry holds already: a map would keep a second
  // copy of it for every device.
  struct ById {
    using is_transparent = void;
    bool operator()(const Device& a, const Device& b) const { return a.DeviceId < b.DeviceId; }
    bool operator()(const Device& a, const std::string& b) const { return a.DeviceId < b; }
    bool operator()(const std::string& a, const Device& b) const { return a < b.DeviceId; }
  };

  commons::sync::RWMutex mu;
  std::set<Device, ById> devices GUARDED_BY(mu);

  // Both are reached only through the debug dumps, made with mu held, by way
  // of the formatter, which the analysis cannot follow.
  std::string String() const {
    mu.AssertReaderHeld();
    std::string out = "map[";
    bool first = true;
    for (const Device& d : devices) {
      if (!first) out += ' ';
      first = false;
      out += d.DeviceId + ":" + d.String();
    }
    return out + "]";
  }
  std::string GoString() const {
    mu.AssertReaderHeld();
    std::string out = "map[string]devicemanager.Device{";
    bool first = true;
    for (const Device& d : devices) {
      if (!first) out += ", ";
      first = false;
      out += commons::text::Quote(d.DeviceId) + ":" + d.GoString();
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

// The caller holds the table's lock exclusively. With only set, the entry
// goes only while it is still that very device: one entered meanwhile by a
// newer connection stays.
void removeDevice(Table& t, const std::string& deviceId, const std::string& protocol,
                  const Device* only = nullptr) REQUIRES(t.mu) {
  auto it = t.devices.find(deviceId);
  if (it == t.devices.end() || it->Protocol != protocol) return;
  if (only != nullptr && it->terminate != only->terminate) return;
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
    const Device previous = *it;
    // The table is not held while the older connection answers.
    lock.unlock();
    disconnectDevice(previous);
    lock.lock();
    removeDevice(t, deviceId, protocol, &previous);
    log().Info("Done terminating device %s(%s), proceeding with adding the device.", deviceId,
               protocol);
  }
  Device d{deviceId, protocol, std::move(terminate)};
  if (auto it = t.devices.find(deviceId); it != t.devices.end()) t.devices.erase(it);
  t.devices.insert(d);
  log().Info("Added a new connection %s(%s) to the table.", deviceId, protocol);
  log().Debug("%#v", t);
  return d;
}

void DisconnectAndRemoveDevice(const std::string& deviceId, const std::string& protocol) {
  Table& t = table();
  commons::sync::WriterLock lock(t.mu);
  auto it = t.devices.find(deviceId);
  if (it == t.devices.end()) return;
  const Device d = *it;
  // The table is not held while the connection answers: devices can connect,
  // leave and be found meanwhile.
  lock.unlock();
  disconnectDevice(d);
  lock.lock();
  removeDevice(t, deviceId, protocol, &d);
}

void RemoveDevice(const std::string& deviceId, const std::string& protocol) {
  Table& t = table();
  {
    commons::sync::ReaderLock lock(t.mu);
    auto it = t.devices.find(deviceId);
    if (it == t.devices.end() || it->Protocol != protocol) return;
  }
  commons::sync::WriterLock lock(t.mu);
  removeDevice(t, deviceId, protocol);
}

std::optional<Device> FindDevice(const std::string& deviceId) {
  Table& t = table();
  commons::sync::ReaderLock lock(t.mu);
  auto it = t.devices.find(deviceId);
  if (it == t.devices.end()) return std::nullopt;
  return *it;
}

}  // namespace linkwarden::devicemanager
