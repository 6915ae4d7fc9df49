#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commons/sync/signal.h"
#include "functions/linkwarden/mqtt/loop.h"
#include "functions/linkwarden/mqtt/tls.h"
#include "libs/mqttcodec/mqttcodec.h"

namespace linkwarden::mqtt {

class Server;

// One packet for the writer, encoded before it is queued. The receipt runs
// once the writer has tried to write it, or when the writer ends first.
struct job {
  std::string m;
  std::function<void()> r;
  bool disconnect = false;
};

// One accepted TCP connection. Its loop thread owns the socket and the TLS
// object and does all I/O: the handshake, reading and splitting packets, and
// writing the job queue in order (the writer). The reader's steps that may
// wait (the CONNECT check and take-over, forwarding a PUBLISH, leaving the
// tables) run on the worker pool, one at a time and in packet order: the
// connection reads nothing more until the step before has finished.
class incomingConn final : public Pollable, public std::enable_shared_from_this<incomingConn> {
 public:
  static constexpr size_t kJobCapacity = 10000;

  incomingConn(std::shared_ptr<Server> svr, int fd, SslCtxPtr ctx, std::string remoteAddr, IoLoop& loop);
  ~incomingConn() override;

  // Starts the reader (TLS handshake first) and the writer.
  void start();

  // Any thread; never waits. The packet is encoded on the caller's thread; one
  // that cannot be is dropped with the encoding ERROR line. With kJobCapacity
  // jobs waiting it is dropped with an ERROR line; after the writer has ended
  // it is dropped silently.
  void submit(const mqttcodec::Packet& packet);

  // Queues a DISCONNECT; receipt runs once its write was tried or the writer
  // ended. A DISCONNECT never waits for room: it may go past the capacity.
  void putDisconnect(std::function<void()> receipt);

  // Ends the connection at once, for a writer that does not get its
  // DISCONNECT out in time.
  void kill();

  // "{IncomingConn: <client identifier>}"
  std::string String() const;
  const std::string& clientid() const { return clientid_; }
  const std::string& addr() const { return addr_; }

  // Raised once, when the connection leaves the client table.
  commons::sync::Signal Done;

  void OnEvents(uint32_t events) override;
  void OnWake() override;

 private:
  friend class connectHandler;
  enum Wake : uint32_t { kStart = 1, kJobs = 2, kResume = 4, kEndReader = 8, kKill = 16 };

  void wake(uint32_t what);
  // Loop thread.
  void handshake();
  void readFailed(int rc, const char* what);
  void readSome();
  bool feed(mqttcodec::Bytes input, size_t& used);
  void dispatch(mqttcodec::Bytes input, size_t& used);
  void endReader(bool logIt, const std::string& why);
  void exitReader();
  void writeSome();
  void writerFailed(const std::string& why, bool logIt);
  void endWriter();
  void closeConnection();
  // Worker pool.
  void handleConnect(mqttcodec::Frame frame);
  void forwardPublishes(std::vector<mqttcodec::Frame> frames);
  void readerExit();

  mqttcodec::Admission admit(const mqttcodec::FixedHeader& h) const;

  const std::shared_ptr<Server> svr_;
  IoLoop& loop_;
  const std::string remote_;  // peer address, for diagnostics
  std::string clientid_;       // written once, before the connection enters a table
  std::string addr_;           // set when a CONNECT is accepted

  // Loop thread only.
  int fd_;
  SslCtxPtr ctx_;
  SslPtr ssl_;
  bool registered_ = false;
  bool handshakeDone_ = false;
  bool paused_ = false;         // a reader step runs on a worker
  bool readerEnded_ = false;
  bool exitStarted_ = false;
  bool writerEnded_ = false;
  bool closed_ = false;
  std::string fingerprint_;
  mqttcodec::StreamDecoder decoder_;
  std::string pendingIn_;       // bytes read while paused, not yet split
  mqttcodec::Error deferredError_;  // a malformed packet behind a forwarded batch
  std::string out_;             // encoded jobs being written
  size_t outDone_ = 0;
  struct Mark {
    size_t end;
    std::function<void()> r;
    bool disconnect;
  };
  std::deque<Mark> marks_;      // where each job in out_ ends

  std::atomic<bool> connectAccepted_{false};
  std::atomic<uint32_t> wakeBits_{0};

  // The job queue: producers on any thread, consumed by the loop.
  mutable std::mutex jobsMu_;
  std::deque<job> jobs_;
  size_t ordinaryJobs_ = 0;  // jobs that count against the capacity
  bool jobsClosed_ = false;  // the reader has ended: no more jobs
  bool writerGone_ = false;  // the writer has ended: receipts run at once
};

}  // namespace linkwarden::mqtt
