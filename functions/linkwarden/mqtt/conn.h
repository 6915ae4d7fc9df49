#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commons/files/fd.h"
#include "commons/sync/mutex.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/mqtt/backlog.h"
#include "functions/linkwarden/mqtt/connection_budget.h"
#include "functions/linkwarden/mqtt/conn_state.h"
#include "functions/linkwarden/mqtt/draining.h"
#include "functions/linkwarden/mqtt/jobs.h"
#include "functions/linkwarden/mqtt/lanes.h"
#include "functions/linkwarden/mqtt/lazy_queue.h"
#include "functions/linkwarden/mqtt/loop.h"
#include "functions/linkwarden/mqtt/protocol/session.h"
#include "functions/linkwarden/mqtt/strangers.h"
#include "functions/linkwarden/mqtt/tls.h"
#include "libs/mqttcodec/mqttcodec.h"

namespace linkwarden::mqtt {

class Server;
enum class StrangerLine : uint8_t;

// One accepted TCP connection. Its loop thread owns the socket and the TLS
// object and does all I/O: the handshake, reading and splitting packets,
// handing them to the session rules (protocol::Session) and carrying out what
// they say, and writing the job queue in order (the writer). The one
// exception: a packet submitted from another thread while nothing waits to
// be written and the loop is not busy with the connection is written by that
// thread at once, which spares a hand-over to the loop. The steps that
// may wait run on worker pools, one at a time and in packet order, and the
// connection reads nothing more until the step before has finished:
// registering an accepted CONNECT and leaving the tables on the connection
// pool, forwarding PUBLISH packets on the forwarding pool, behind those of
// the device's earlier connections (lanes.h). The reader's and the writer's
// lives are one state each (conn_state.h). A loop serves its other
// connections between turns of this one: a turn reads a bounded amount and
// handles a bounded number of packets. Until its CONNECT is accepted the
// connection is a stranger (strangers.h), which bounds its time and what it
// holds; once its reader has ended, it drains (draining.h), which bounds
// how long it keeps its place. A device's session that ends (its device
// left, or the gateway ended it) with what the device sent still to be
// read closes its socket only once that is read, or held within its
// device's bounds (lanes.h): until then the socket stays open, for reading
// alone (its tail).
class incomingConn final : public Pollable,
                           public devicemanager::TerminateQueue,
                           public Strangers::Member,
                           public Draining::Member,
                           public std::enable_shared_from_this<incomingConn> {
 public:
  // place: a place of the server's budget, held while the socket is open;
  // then it goes to the device's lane when the lane has none and a forward
  // of the connection is still to come, or back to the budget. source: the
  // peer's address, which strangers are counted by.
  incomingConn(std::shared_ptr<Server> svr, Fd fd, SslCtxPtr ctx, std::string remoteAddr,
               IoLoop& loop, ConnectionBudget::Place place = {}, std::string source = {});

  // The accept task: starts the reader (TLS handshake first) and the writer
  // on the loop, where the connection joins the loop's strangers.
  void start();

  // Any thread; never waits. The packet is encoded on the caller's thread; one
  // that cannot be is dropped with the encoding ERROR line. One the job queue
  // has no room for is dropped as jobQueue::submit says; after the reader or
  // the writer has ended it is dropped silently. Off the loop threads it is
  // written at once when it can be (see above).
  void submit(const mqttcodec::Packet& packet);
  void submitBytes(std::string bytes);

  // Queues a DISCONNECT; receipt runs once its write was tried or the writer
  // ended (see jobQueue::putDisconnect).
  void putDisconnect(receipt r);

  // Ends the connection at once, for a writer that does not get its
  // DISCONNECT out in time.
  void kill();

  // "{IncomingConn: <client identifier>}"
  std::string String() const;
  const std::string& clientid() const { return clientid_; }
  // When its CONNECT was accepted, in its lane's order of joining.
  uint64_t joined() const { return joined_; }
  // The peer's address once a CONNECT is accepted, empty before.
  const std::string& addr() const;

  // Set once the connection has left the client table, or was sent away.
  void markDone() { done_.store(true); }
  bool done() const { return done_.load(); }

  // The device table's request to leave: the DISCONNECT is queued and the
  // message's receipt raised once it is written. False, and nothing done,
  // when a request was taken before or the connection is done.
  bool Send(devicemanager::TerminateMessage msg, std::chrono::milliseconds timeout) override;

  void OnEvents(uint32_t events) override EXCLUDES(ioMu_);
  void OnWake() override EXCLUDES(ioMu_);

  // Its loop's thread.
  void Expel(Strangers::Why why) override EXCLUDES(ioMu_);
  bool Heard() override EXCLUDES(ioMu_);
  // Its loop's thread when its time is up (a drain's, or a tail's wait for
  // the rest of a packet); any thread when a newer connection of its device
  // or certificate drains.
  void StopDraining(bool timedOut) override EXCLUDES(ioMu_);

  // Where the reader's and the writer's lives stand. Never on a loop thread:
  // it waits for the connection's I/O lock.
  struct states {
    readerState reader;
    writerState writer;
    bool operator==(const states&) const = default;
  };
  states state() const EXCLUDES(ioMu_);

 private:
  enum Wake : uint32_t {
    kStart = 1,
    kJobs = 2,
    kResume = 4,
    kKill = 8,
    kRead = 16,  // the reader's turn ended with input left to handle
    kCut = 32,   // a newer draining connection of its device or certificate
    kGone = 64,  // a forward holds the reader of a peer that has left, or of a tail
  };
  // Why the reader ends: the end of the stream and a closed connection
  // quietly, a refusal or a packet that ends the session quietly, anything
  // else with its ERROR line.
  enum class ReaderEnd { kEof, kClosed, kQuiet, kError };

  void wake(uint32_t what);
  // The only places the two states change; an illegal move is a bug: it
  // fails an assertion, and is refused where assertions are off.
  void moveReader(readerState to) REQUIRES(ioMu_);
  void moveWriter(writerState to) REQUIRES(ioMu_);
  // Any thread but a loop's: false when the packet must be queued.
  bool writeNow(const std::string& bytes) EXCLUDES(ioMu_);
  // Loop thread.
  void startTls() REQUIRES(ioMu_);
  void handshake() REQUIRES(ioMu_);
  void handshakeStep() REQUIRES(ioMu_);
  void resume() REQUIRES(ioMu_);
  // After a TLS call returned rc <= 0 (the caller cleared errno and
  // OpenSSL's error queue before it): whether it only waits for the socket,
  // the peer ended the stream, or it failed, and why ("<call>: <errno
  // text>", or OpenSSL's errors, or what).
  struct tlsOutcome {
    enum Kind : uint8_t { kWaits, kEnd, kFailed } kind;
    std::string why{};
  };
  tlsOutcome tlsFailure(int rc, const char* call, const char* what) REQUIRES(ioMu_);
  void readFailed(int rc, const char* what) REQUIRES(ioMu_);
  void readSome() REQUIRES(ioMu_);
  // What the decoder may read of a packet, from its fixed header.
  mqttcodec::Admission admit(const mqttcodec::FixedHeader& header) REQUIRES(ioMu_);
  void leaveStrangers() REQUIRES(ioMu_);
  void expel(Strangers::Why why) REQUIRES(ioMu_);
  void hangUpWhilePaused() REQUIRES(ioMu_);
  // Reads what has arrived while a step holds the reader, to the end of the
  // stream or of what has arrived, into the backlog, each block held
  // before it is read (held_). False when the bounds ran out first. A
  // failure is kept for the reader's end when failuresCount.
  // ended, when given, tells whether it stopped at the end of the stream.
  bool readWhilePaused(bool failuresCount, bool* ended = nullptr) REQUIRES(ioMu_);
  // A tail whose reader pauses for a forward gives its socket up, as a
  // hang-up does, once it holds all its device sent within the bounds: its
  // device's registrations then wait no longer.
  void settleTail() REQUIRES(ioMu_);
  // What the connection keeps in memory for what it read and has not
  // forwarded yet; and that with the margin its next turns may add, what
  // held_ counts once its socket may be closed.
  size_t keptBytes() const REQUIRES(ioMu_);
  size_t goneBytes() const REQUIRES(ioMu_);
  // held_ follows goneBytes() down as the backlog is handled; it never
  // grows after the socket has closed.
  void shrinkHeld() REQUIRES(ioMu_);
  // After the socket was closed, what was read before is all that is left.
  void endAfterClose() REQUIRES(ioMu_);
  static char* readBuffer();
  bool feed(mqttcodec::Bytes input, size_t& used, size_t& packets) REQUIRES(ioMu_);
  bool feedPending(size_t& packets) REQUIRES(ioMu_);
  std::optional<protocol::Actions> next(mqttcodec::Bytes input, size_t& used) REQUIRES(ioMu_);
  void dispatch(protocol::Actions actions, mqttcodec::Bytes input, size_t& used, size_t& packets)
      REQUIRES(ioMu_);
  bool nextIsForTheRouter(mqttcodec::Bytes rest) const;
  void startRegistration(std::string clientId) REQUIRES(ioMu_);
  void startForwarding(std::vector<protocol::Forward> batch, std::optional<protocol::Close> end)
      REQUIRES(ioMu_);
  void close(const protocol::Close& close) REQUIRES(ioMu_);
  // kind: what the line is, for a connection without an accepted CONNECT.
  void endReader(ReaderEnd how, const std::string& errorLine = {},
                 StrangerLine kind = StrangerLine{}) REQUIRES(ioMu_);
  // A device's ERROR lines are written each time; a stranger's are sparse.
  void logError(StrangerLine kind, const std::string& line) REQUIRES(ioMu_);
  void writeSome() REQUIRES(ioMu_);
  // After SSL_write returned n <= 0: why it failed (empty: the peer has
  // ended its stream), or nothing while it only waits for the socket.
  std::optional<std::string> writeFailed(int n) REQUIRES(ioMu_);
  void writerFailed(const std::string& why) REQUIRES(ioMu_);
  // The writer's exit: closes the connection, or keeps the socket as the
  // reader's tail.
  void endWriter() REQUIRES(ioMu_);
  // The same, when the gateway ends the session itself.
  void endSession() REQUIRES(ioMu_);
  // Whether the reader still has what the device sent to read once the
  // writer ends, so the socket stays open for it. A paused reader first
  // reads what has arrived, within the device's bounds: then only what did
  // not fit keeps the socket.
  bool keepsReading() REQUIRES(ioMu_);
  void closeSocket() REQUIRES(ioMu_);
  // The socket is closed: its place goes with a forward of the connection
  // still under way or waiting, or back to the budget.
  void releasePlace() REQUIRES(ioMu_);
  // The device's registrations wait while this connection has what it
  // sent to read with its socket open; once, until the reader ends.
  void defer() REQUIRES(ioMu_);
  // Its socket has gone: they wait for it no longer.
  void undefer() REQUIRES(ioMu_);
  // The tail's read found nothing more (rc <= 0): it ends once what had
  // arrived is read, at the end of the stream, or, in the middle of a
  // packet, when the rest does not come within the drain time.
  void tailReadStopped(int rc) REQUIRES(ioMu_);
  bool atPacketBoundary() const REQUIRES(ioMu_);
  // The bytes of a packet begun and not complete: its line's figure.
  size_t cutPacketBytes() const REQUIRES(ioMu_);
  // The reader ends with the line of a packet cut short: what cut it.
  void packetCut(std::string_view what) REQUIRES(ioMu_);
  void armTailDeadline() REQUIRES(ioMu_);
  void disarmTailDeadline() REQUIRES(ioMu_);
  // The reader has ended and the writer waits for the peer to take more.
  void drainIfEnded() REQUIRES(ioMu_);
  void stopDrain() REQUIRES(ioMu_);
  void cut(bool timedOut) REQUIRES(ioMu_);
  // Worker pools.
  void registerConnection(std::shared_ptr<Lane> lane);
  // A registration that waited, or came late, for a newer one of the
  // device: taken over at once.
  void supersede();
  void forwardPublishes(std::vector<protocol::Forward>& forwards);
  void leaveTables();
  void readerExit();

  const std::shared_ptr<Server> svr_;
  IoLoop& loop_;
  std::string source_ GUARDED_BY(ioMu_);  // until it is among its loop's strangers
  std::string clientid_;  // written once, before the connection enters a table
  uint64_t joined_ = 0;   // the same

  // The session rules: the loop thread, and the pools' steps while the
  // reader is paused for them.
  protocol::Session session_;

  // Held by the loop thread while it drives the connection, and by a thread
  // that writes a packet at once (writeNow), which only tries to take it.
  mutable commons::sync::Mutex ioMu_;

  // The loop thread's, under ioMu_, but for what writeNow shares.
  Fd fd_ GUARDED_BY(ioMu_);
  ConnectionBudget::Place place_ GUARDED_BY(ioMu_);  // while fd_ is open
  SslCtxPtr ctx_ GUARDED_BY(ioMu_);
  SslPtr ssl_ GUARDED_BY(ioMu_);
  TlsInput tlsIn_ GUARDED_BY(ioMu_);  // bound to ssl_
  readerState reader_ GUARDED_BY(ioMu_) = readerState::kNew;
  writerState writer_ GUARDED_BY(ioMu_) = writerState::kWaiting;
  std::atomic<uint32_t> wakeBits_{0};  // any thread: what OnWake is to look at
  // Facts beside the two lives, each set once and never cleared:
  // the peer has ended its stream (its socket said so), taken up when a
  // worker step holds the reader;
  bool peerGone_ GUARDED_BY(ioMu_) = false;
  // what it sent before its end was read in full while the step held the
  // reader, and the socket closed: once resumed, the reader handles it and
  // ends as at the end of the stream;
  bool hungUp_ GUARDED_BY(ioMu_) = false;
  // it could not be read in full within the device's bounds: the socket
  // stays open, and the reader gets to the end once resumed;
  bool hangUpDeferred_ GUARDED_BY(ioMu_) = false;
  // the writer has ended and the socket stays open for the reader (its
  // tail), which reads what the device sent before, then closes it;
  bool tail_ GUARDED_BY(ioMu_) = false;
  // the tail waits for the rest of a packet, on its loop's drain deadlines;
  bool tailDeadline_ GUARDED_BY(ioMu_) = false;
  // the device's registrations wait for this connection (Lane::Deferred);
  bool defers_ GUARDED_BY(ioMu_) = false;
  // its socket closed in the middle of a TLS record of the device's;
  bool closedMidRecord_ GUARDED_BY(ioMu_) = false;
  // the reader ended with bytes left to write: the connection drains;
  bool draining_ GUARDED_BY(ioMu_) = false;
  // a CONNECT was accepted (any thread: addr() is the peer's from then on);
  std::atomic<bool> accepted_{false};
  // the connection has left the client table, or was sent away;
  std::atomic<bool> done_{false};
  // the device table's termination request was taken.
  std::atomic<bool> terminateTaken_{false};
  const Strangers::Clock::time_point arrived_ = Strangers::Clock::now();  // accepted
  size_t connectShare_ GUARDED_BY(ioMu_) = 0;  // of the strangers' CONNECT budget
  // The device's lane, from the accept of its CONNECT on.
  std::shared_ptr<Lane> lane_ GUARDED_BY(ioMu_);
  // What the forward step under way holds: its messages (their memory).
  size_t stepBytes_ GUARDED_BY(ioMu_) = 0;
  // What it holds for what it read and has not forwarded, counted in its
  // device's lane, while that may outlive its socket.
  Held held_ GUARDED_BY(ioMu_);
  mqttcodec::StreamDecoder decoder_ GUARDED_BY(ioMu_);
  // Bytes read and not yet split into packets: what a turn that used its
  // share left.
  std::string pendingIn_ GUARDED_BY(ioMu_);
  // What a paused reader read after its device left or its session ended
  // (pendingIn_ first), handled in its turn.
  std::unique_ptr<Backlog> backlog_ GUARDED_BY(ioMu_);
  // Bytes of a packet that could no longer complete when the socket closed.
  size_t droppedAtClose_ GUARDED_BY(ioMu_) = 0;
  // Each set only in the rare state it serves, and kept on the heap: every
  // connection carries the field.
  std::unique_ptr<protocol::Close> sessionEnd_ GUARDED_BY(ioMu_);  // kForwardingLast: how it ends
  std::unique_ptr<std::string> writeFailure_ GUARDED_BY(ioMu_);    // kFailed: why
  std::unique_ptr<std::string> hangUpFailure_ GUARDED_BY(ioMu_);   // hungUp_ with a broken stream
  std::string out_ GUARDED_BY(ioMu_);                              // encoded jobs being written
  size_t outDone_ GUARDED_BY(ioMu_) = 0;
  struct Mark {
    size_t end;
    receipt r;
    bool disconnect;
  };
  lazyQueue<Mark> marks_ GUARDED_BY(ioMu_);  // where each job in out_ ends

  jobQueue jobs_;
};

}  // namespace linkwarden::mqtt
