#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Many MQTT-over-TLS client connections driven by a few epoll threads with
// non-blocking OpenSSL: devices that hold, publish (as fast as their socket
// takes it, or at a fixed rate) and receive, and the subscriber or router
// that stands on the other side of a broker.
namespace benchload {

struct FleetOptions {
  std::string host = "127.0.0.1";
  int port = 8883;
  std::string cert;
  std::string key;
  int threads = 4;
  // Client sockets are bound to 127.0.0.1 .. 127.0.0.<sources> in turn, so
  // that many thousands of them do not run out of ephemeral ports.
  int sources = 4;
  // TCP handshakes and TLS handshakes under way at once, per thread.
  int inProgressPerThread = 32;
  // Send buffer of publishing devices (0: the system's): a small one keeps
  // the backlog in the kernel short, so the tail after a run drains quickly.
  int sendBuffer = 0;
};

enum class PublishKind {
  kNone,
  kOwn,        // stamps carry the connection's own index; one topic
  kRoundRobin  // message k goes to target k % targets: topicPrefix + targetIds[k % n]
};

struct ConnPlan {
  std::string clientId{};
  uint32_t index = 0;       // written into stamps of kOwn messages
  std::string subscribe{};  // a filter to subscribe to after CONNACK (QoS 0)
  PublishKind publish = PublishKind::kNone;
  std::string topic{};                                          // kOwn
  std::string topicPrefix{};                                    // kRoundRobin
  std::shared_ptr<const std::vector<std::string>> targetIds{};  // kRoundRobin
  size_t payloadSize = 100;
  double rate = 0;     // messages per second; 0: as fast as the socket takes them
  uint64_t count = 0;  // messages to publish in all; 0: until StopSending
};

struct ConnectReport {
  uint64_t connected = 0;
  uint64_t failed = 0;
  double seconds = 0;  // from the first connect() to the last CONNACK (or SUBACK)
  std::string firstError;
};

class Loop;
class Conn;

class Fleet {
 public:
  explicit Fleet(FleetOptions options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  void Add(ConnPlan plan);
  // Connects everything added since the last call; waits for each to be
  // ready (CONNACK accepted, SUBACK when it subscribes) or to fail.
  ConnectReport Connect(std::chrono::milliseconds timeout);

  // Publishers start; StopSending ends them after the batch each has in
  // hand and waits (up to timeout) until every one has written its last.
  void Run();
  bool StopSending(std::chrono::milliseconds timeout);
  // Waits until every publisher with a count has published it all.
  bool WaitPublished(std::chrono::milliseconds timeout);
  // DISCONNECT and close, everything; the threads end.
  void Close();

  // Latencies are kept while measuring; arrivals (device << 32 | seq) while
  // recording.
  void SetMeasuring(bool on) { measuring_.store(on); }
  void SetRecording(bool on) { recording_.store(on); }

  uint64_t Sent() const;
  // Messages written per stamp index (kOwn publishers).
  std::vector<uint32_t> SentPerIndex(size_t indexes) const;
  uint64_t Received() const;
  uint64_t Dropped() const { return dropped_.load(); }
  uint64_t FirstArrivalNs() const { return firstArrival_.load(); }
  uint64_t LastArrivalNs() const { return lastArrival_.load(); }
  std::vector<uint64_t> TakeLatencies();
  std::vector<uint64_t> TakeArrivals();

 private:
  friend class Loop;
  friend class Conn;
  enum Phase : int { kIdle, kRun, kStop, kClose };

  FleetOptions options_;
  SSL_CTX* ctx_ = nullptr;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<Conn*> all_;  // owned by their loops
  size_t connected_ = 0;    // all_[0, connected_) went through Connect
  size_t nextLoop_ = 0;

  std::atomic<int> phase_{kIdle};
  std::atomic<bool> measuring_{false};
  std::atomic<bool> recording_{false};
  std::atomic<uint64_t> ready_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> lastReadyNs_{0};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint64_t> publishing_{0};  // publishers that have not finished
  std::atomic<uint64_t> firstArrival_{UINT64_MAX};
  std::atomic<uint64_t> lastArrival_{0};
  std::mutex errMu_;
  std::string firstError_;
  bool closed_ = false;
};

}  // namespace benchload
