#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "commons/sync/signal.h"

// The process-wide table of connected devices: for each device identifier,
// its protocol and the way to ask its connection to disconnect.
namespace linkwarden::devicemanager {

// How long a termination waits for the connection to take the request, and
// then for its receipt.
inline constexpr std::chrono::milliseconds kTerminationWait{1000};

// Raised by the connection's termination watcher once its DISCONNECT has
// been written, or writing it failed.
class receipt {
 public:
  void Raise() { raised_.Raise(); }
  // Waits for the raise, at most kTerminationWait; a WARN line on the limit.
  void wait() const;

 private:
  commons::sync::Signal raised_;
};

struct TerminateMessage {
  std::shared_ptr<receipt> R;
};

// A connection's termination queue without capacity, implemented by the
// connection: Send returns true only once the connection's watcher has taken
// the message; false at once when the watcher has ended, or when it has not
// taken the message within the timeout.
class TerminateQueue {
 public:
  virtual ~TerminateQueue() = default;
  virtual bool Send(TerminateMessage msg, std::chrono::milliseconds timeout) = 0;
};

struct Device {
  std::string DeviceId;
  std::string Protocol;  // "mqtt"
  std::shared_ptr<TerminateQueue> terminate;

  std::string String() const;
  std::string GoString() const;
};

// Takes the gateway's logger; part of start-up, after the gateway settings.
// Without it, the logger is taken on first use.
void Init();

// Enters the device, first disconnecting and removing an entry with the
// same identifier; returns the entered device.
Device AddDevice(const std::string& deviceId, const std::string& protocol,
                 std::shared_ptr<TerminateQueue> terminate);
// Disconnects the device if it is in the table, and removes it if its
// protocol is the given one.
void DisconnectAndRemoveDevice(const std::string& deviceId, const std::string& protocol);
// Removes the entry if it is there with that protocol; disconnects nothing.
void RemoveDevice(const std::string& deviceId, const std::string& protocol);
std::optional<Device> FindDevice(const std::string& deviceId);

}  // namespace linkwarden::devicemanager
