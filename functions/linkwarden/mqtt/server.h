#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "commons/errors/errors.h"
#include "commons/files/fd.h"
#include "commons/sync/chan.h"
#include "commons/sync/mutex.h"
#include "commons/sync/rwmutex.h"
#include "commons/sync/signal.h"
#include "functions/linkwarden/logrelay/logrelay.h"
#include "functions/linkwarden/mqtt/connection_budget.h"
#include "functions/linkwarden/mqtt/draining.h"
#include "functions/linkwarden/mqtt/lanes.h"
#include "functions/linkwarden/mqtt/protocol/connect_check.h"
#include "functions/linkwarden/mqtt/sparse_line.h"
#include "functions/linkwarden/mqtt/tls.h"
#include "functions/linkwarden/msgtranslator/msgtranslator.h"
#include "libs/mqttcodec/mqttcodec.h"
#include "logging/logger.h"

namespace linkwarden::mqtt {

class incomingConn;

using protocol::ClientCerts;

// The package's logger, taken by Init (or on first use). On the I/O loops
// and the accept task its records are relayed: those never wait on the log
// output.
extern logrelay::PackageLogger log;

// The protocol name under which devices and their message queue are known.
inline constexpr const char* kProtocol = "mqtt";

// Takes the logger, makes the device-message queue and registers it as the
// protocol "mqtt". Runs once at start-up, after the message translator's Init.
void Init();

// Messages from the router for devices connected over MQTT (capacity 100).
msgtranslator::DeviceMessageQueue& deviceMessages();

// The delivery task: takes what waits in deviceMessages and queues each
// message on its device's connection, in order, through the started server.
// It runs on the calling thread unless it runs already on another, which then
// takes this caller's messages too; it never waits for a device. Messages wait
// while no server is started or a reload is under way.
void deliverWaiting();

// An accepted TCP connection and the TLS settings it is to be served with.
struct Accepted {
  Fd fd;
  SslCtxPtr ctx;
  std::string remote;
  std::string source;  // the peer's address; its first 64 bits for IPv6
};

// What Accept reports: the connection, or an error with its system error
// number (0 when the listener was closed).
struct AcceptResult {
  Accepted conn;
  commons::errors::Error err;
  int errnum = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual AcceptResult Accept() = 0;
  // Whether a connection waits to be accepted, waiting at most `wait` for
  // one (or for the listener's close).
  virtual bool Pending(std::chrono::milliseconds wait) = 0;
  virtual std::string Addr() const = 0;
  virtual commons::errors::Error Close() = 0;
  virtual bool Closed() const = 0;
};

// Reads the key pair, then opens the TLS listener on MqttPort under the
// retry helper.
commons::errors::Result<std::shared_ptr<Listener>> CreateListener();

// The connections whose CONNECT was accepted, by client identifier. Its lock
// is taken after the client table's (a registration enters both at once);
// while it is held, no other table's lock is taken, only a connection's own
// short-held ones (its job queue's, and its I/O lock, only tried) and its
// loop's wake-up list.
class connections {
 public:
  // Entered under conn's own identifier, in place of any connection entered
  // under it before. whileLocked runs under the exclusive lock, after the
  // entry is made: nothing can be delivered to the connection before it.
  void add(std::shared_ptr<incomingConn> conn, const std::function<void()>& whileLocked = {})
      EXCLUDES(mu_);
  // Submits the packet to the connection entered under clientId, under the
  // shared lock: a connection closes its job queue only after it has left
  // the table. False, and nothing done, when there is none.
  bool submitTo(const std::string& clientId, const mqttcodec::Packet& packet) const EXCLUDES(mu_);
  // Removes conn if it is still the one entered under its identifier, so
  // that an ending connection never removes its successor.
  void removeConnection(const incomingConn* conn) EXCLUDES(mu_);
  std::vector<std::string> ids() const EXCLUDES(mu_);

 private:
  std::shared_ptr<incomingConn> getConnection(const std::string& clientId) const
      REQUIRES_SHARED(mu_);

  // Written by CONNECT registration and clean-up (connection pool), read by
  // the delivery task and the reload.
  mutable commons::sync::RWMutex mu_;
  // By the connection's own identifier: a map would keep a second copy of it
  // for every connection.
  struct ById {
    using is_transparent = void;
    bool operator()(const std::shared_ptr<incomingConn>& a,
                    const std::shared_ptr<incomingConn>& b) const;
    bool operator()(const std::shared_ptr<incomingConn>& a, const std::string& b) const;
    bool operator()(const std::string& a, const std::shared_ptr<incomingConn>& b) const;
  };
  std::set<std::shared_ptr<incomingConn>, ById> devices_ GUARDED_BY(mu_);
};

// The ERROR lines that a connection without an accepted CONNECT, anyone who
// can reach the port, can make the gateway write at will. Each kind is
// written for the first, then at most once every SparseLine::kInterval.
enum class StrangerLine : uint8_t {
  kTimedOut,   // no CONNECT accepted within the deadline
  kCrowded,    // closed to make room for a newer one
  kHandshake,  // a failed TLS handshake
  kDecoding,   // a read or a packet that fails before CONNECT is accepted
  kWrite,      // a write that fails (the CONNACK of a refusal)
};
inline constexpr size_t kStrangerLines = 5;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // gone*: what connections that have gone may hold until their forwards
  // are done, per device and in all (lanes.h).
  Server(std::shared_ptr<Listener> listener, ClientCerts clientCerts,
         size_t goneDeviceBytes = Lanes::kDeviceBytes, size_t goneAllBytes = Lanes::kAllBytes);

  // Starts the accept task, makes this the server that routed messages are
  // delivered through, delivers what waits, and returns.
  void Start() EXCLUDES(mu_);
  // Disconnects every device, replaces the listener and starts again, or
  // raises Done when no new listener can be made.
  void Reload() EXCLUDES(mu_);
  // Waits until Done is raised: a reload could not make a new listener.
  void WaitDone() const { done_.Wait(); }

  // The fingerprint table the CONNECT check reads; never changes.
  const ClientCerts& clientCerts() const { return clientCerts_; }
  // Whether the fingerprint is listed for any thing.
  bool listed(const std::string& fingerprint) const { return listed_.contains(fingerprint); }

  // For the connections: enter one whose CONNECT was accepted (see
  // connections::add), and take one out as it ends.
  void addConnection(std::shared_ptr<incomingConn> conn, const std::function<void()>& whileLocked) {
    conns_.add(std::move(conn), whileLocked);
  }
  void removeConnection(const incomingConn* conn) { conns_.removeConnection(conn); }

  // Whether a stranger's line of this kind is written now: nothing when it
  // is left out, otherwise how many were left out before it.
  std::optional<uint64_t> strangerLineDue(StrangerLine kind) {
    return strangerLines_[static_cast<size_t>(kind)].Due();
  }

  // Each device's forwards, across its connections.
  Lanes& lanes() { return lanes_; }
  // The draining connections of each device and certificate.
  Draining::Identities& draining() { return draining_; }

 private:
  friend void deliverWaiting();
  void acceptLoop(std::shared_ptr<Listener> listener);
  void waitForAPlace(Listener& listener);
  void deliver(const msgtranslator::DeviceMessage& msg);
  // Set while a reload is under way: the accept and delivery tasks end.
  bool stopping() const { return stop_.load(); }

  // Written by Reload (the work task), read by Start (the main task, or the
  // reload itself).
  commons::sync::Mutex mu_;
  std::shared_ptr<Listener> listener_ GUARDED_BY(mu_);
  connections conns_;
  std::atomic<bool> stop_{false};
  commons::sync::Signal done_;
  const ClientCerts clientCerts_;
  const std::unordered_set<std::string> listed_;
  ConnectionBudget budget_;
  Lanes lanes_;
  Draining::Identities draining_;
  SharedSparseLine strangerLines_[kStrangerLines];
  SharedSparseLine acceptErrors_;  // passing ones
  SharedSparseLine placesHeld_;    // every place held while a connection waits
};

}  // namespace linkwarden::mqtt
