#include "functions/linkwarden/mqtt/conn.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <utility>

#include "commons/text/format.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/mqtt/clients.h"
#include "functions/linkwarden/mqtt/give_back.h"
#include "functions/linkwarden/mqtt/server.h"
#include "functions/linkwarden/mqtt/sparse_line.h"
#include "functions/linkwarden/msgtranslator/msgtranslator.h"

namespace linkwarden::mqtt {
namespace {

using namespace std::chrono_literals;

constexpr size_t kReadChunk = 32 * 1024;
// What one turn of a connection reads, and the packets it handles, before
// the loop serves the others: a device that sends without pause must not
// keep its loop to itself, whether its packets are large or two bytes each.
constexpr size_t kReadTurn = 64 * 1024;
constexpr size_t kTurnPackets = 512;
constexpr size_t kWriteBatch = 64 * 1024;
// QoS 0 PUBLISH packets that have already arrived go to one worker step
// together, still forwarded one after another in their order.
constexpr size_t kMaxPublishBatch = 64;
// What a gone connection is counted for beside its buffers while it has a
// backlog to handle: a turn copies a block's packets out before the block
// goes, and a step's messages carry their records.
constexpr size_t kHandlingMargin = Backlog::kSmallBlock + kMaxPublishBatch * 128;

}  // namespace

incomingConn::incomingConn(std::shared_ptr<Server> svr, Fd fd, SslCtxPtr ctx,
                           std::string remoteAddr, IoLoop& loop, ConnectionBudget::Place place,
                           std::string source)
    : svr_(std::move(svr)),
      loop_(loop),
      source_(std::move(source)),
      session_(svr_->clientCerts(), std::move(remoteAddr)),
      fd_(std::move(fd)),
      place_(std::move(place)),
      ctx_(std::move(ctx)),
      decoder_([this](const mqttcodec::FixedHeader& h) {
        ioMu_.AssertHeld();  // the decoder runs only under it
        return admit(h);
      }) {}

const std::string& incomingConn::addr() const {
  static const std::string none;
  return accepted_.load() ? session_.remote() : none;
}

// The device table's termination request: the DISCONNECT goes out through
// the writer and the request's receipt runs once it was written (or the
// writer ended). One request is taken, and none once the connection is done.
bool incomingConn::Send(devicemanager::TerminateMessage msg, std::chrono::milliseconds) {
  if (done() || terminateTaken_.exchange(true)) return false;
  log().Debug("terminate self received %v", addr());
  putDisconnect([r = std::move(msg.R)] { r->Raise(); });
  return true;
}

std::string incomingConn::String() const {
  return connText(clientid_);
}

void incomingConn::start() {
  wake(kStart);
}

incomingConn::states incomingConn::state() const {
  commons::sync::MutexLock io(ioMu_);
  return {reader_, writer_};
}

void incomingConn::Expel(Strangers::Why why) {
  commons::sync::MutexLock io(ioMu_);
  expel(why);
}

bool incomingConn::Heard() {
  commons::sync::MutexLock io(ioMu_);
  char byte;
  return fd_ && ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void incomingConn::StopDraining(bool timedOut) {
  if (!timedOut) {
    wake(kCut);
    return;
  }
  commons::sync::MutexLock io(ioMu_);
  if (tailDeadline_) {
    tailDeadline_ = false;
    packetCut(commons::text::Format(
        "the rest of a packet sent before its session ended did not come within %v",
        Draining::kDrainTime));
    return;
  }
  cut(true);
}

void incomingConn::wake(uint32_t what) {
  if (wakeBits_.fetch_or(what, std::memory_order_acq_rel) == 0) loop_.Wake(shared_from_this());
}

void incomingConn::moveReader(readerState to) {
  const bool legal = allowed(reader_, to);
  assert(legal && "illegal move of the reader");
  if (legal) reader_ = to;
}

void incomingConn::moveWriter(writerState to) {
  const bool legal = allowed(writer_, to);
  assert(legal && "illegal move of the writer");
  if (legal) writer_ = to;
}

// ---- job queue (any thread) -------------------------------------------------

void incomingConn::submit(const mqttcodec::Packet& packet) {
  std::string bytes;
  if (auto err = mqttcodec::Encode(packet, bytes)) {
    log().Error("MQTT message encoding error: unable to encode MQTT message. %s", err.text);
    return;
  }
  // A loop thread may hold this connection's ioMu_ already.
  if (!IoLoop::OnLoopThread() && writeNow(bytes)) return;
  submitBytes(std::move(bytes));
}

// Writes the packet on the calling thread when the loop is not busy with the
// connection and nothing waits to be written before it. What the socket does
// not take at once, and a failure, are left to the loop, woken for them.
bool incomingConn::writeNow(const std::string& bytes) {
  if (!ioMu_.try_lock()) return false;
  const bool free = writer_ == writerState::kOpen && outDone_ >= out_.size() && jobs_.idle();
  if (!free) {
    ioMu_.unlock();
    return false;
  }
  ERR_clear_error();
  errno = 0;
  const int n = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
  const bool whole = n == static_cast<int>(bytes.size());
  if (!whole) {
    if (n <= 0) {
      if (auto why = writeFailed(n)) {
        moveWriter(writerState::kFailed);
        writeFailure_ = std::make_unique<std::string>(std::move(*why));
      }
    }
    out_.assign(bytes, n > 0 ? static_cast<size_t>(n) : 0);
    outDone_ = 0;
    marks_.push_back(Mark{out_.size(), nullptr, false});
  }
  ERR_clear_error();
  ioMu_.unlock();
  if (!whole) wake(kJobs);
  return true;
}

void incomingConn::submitBytes(std::string bytes) {
  if (jobs_.submit(std::move(bytes), clientid_) == jobQueue::put::kQueued) wake(kJobs);
}

void incomingConn::putDisconnect(receipt r) {
  std::string bytes;
  (void)mqttcodec::Encode(mqttcodec::Disconnect{}, bytes);
  if (jobs_.putDisconnect(std::move(bytes), std::move(r))) wake(kJobs);
}

void incomingConn::kill() {
  wake(kKill);
}

// ---- loop thread ------------------------------------------------------------

void incomingConn::OnWake() {
  uint32_t bits;
  {
    commons::sync::MutexLock io(ioMu_);
    bits = wakeBits_.exchange(0, std::memory_order_acq_rel);
    if (bits & kStart) startTls();
    if (bits & kKill) endSession();
    if (bits & kCut) cut(false);
    if (bits & kResume) resume();
    if ((bits & kGone) &&
        (reader_ == readerState::kForwarding || reader_ == readerState::kForwardingLast)) {
      if (tail_) {
        if (fd_) settleTail();
      } else {
        hangUpWhilePaused();
      }
    }
    if ((bits & kRead) && reader_ == readerState::kReading) readSome();
    if (bits & (kJobs | kResume)) writeSome();
  }
  // Once the newcomer has read what it was sent, an older stranger that has
  // come least far makes room for it.
  if (bits & kStart) loop_.strangers().MakeRoom(*this);
}

void incomingConn::OnEvents(uint32_t events) {
  commons::sync::MutexLock io(ioMu_);
  if (!fd_) return;
  // Events are edge-triggered: a hang-up that comes with the bytes that
  // start a forward is seen once, while reading.
  if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) peerGone_ = true;
  switch (reader_) {
    case readerState::kHandshake:
      handshake();
      return;
    case readerState::kReading:
      readSome();
      break;
    case readerState::kRegistering:
      // Taken up once the registration is done: reading on, or when the
      // reader waits for a forward again.
      break;
    case readerState::kForwarding:
    case readerState::kForwardingLast:
      if (peerGone_) hangUpWhilePaused();
      break;
    case readerState::kNew:
    case readerState::kEnded:
      break;
  }
  writeSome();
}

void incomingConn::startTls() {
  loop_.strangers().Enter(shared_from_this(), arrived_, source_);
  std::string().swap(source_);
  moveReader(readerState::kHandshake);
  ssl_.reset(SSL_new(ctx_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
    endReader(ReaderEnd::kError, protocol::DecodingErrorLine(TakeErrors("cannot start TLS")),
              StrangerLine::kHandshake);
    return;
  }
  SSL_set_accept_state(ssl_.get());
  WatchInput(ssl_.get(), &tlsIn_);
  loop_.Register(fd_.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP, shared_from_this());
  handshake();
}

// A worker step is done: what ended the session behind a forwarded batch
// ends it now; otherwise what arrived meanwhile is handled in order, and
// reading goes on, unless the connection closed in the meantime.
void incomingConn::resume() {
  if (reader_ == readerState::kForwardingLast) {
    const std::unique_ptr<protocol::Close> end = std::move(sessionEnd_);
    close(*end);
    return;
  }
  moveReader(readerState::kReading);
  readSome();
}

// The device has gone while a forward holds its reader (it may wait as long
// as the IPC server takes): the socket and the tables are given up now, and
// what it sent before is still handled, in order, once the step is done.
// After the peer's FIN no more can arrive; what is there is read now, as far
// as the device's gone connections may hold (lanes.h). With more left, the
// connection stays open instead, and its reader reads to the end once
// resumed. A stream that ends broken (a reset, a record cut short) has its
// line then, as it would while reading.
void incomingConn::hangUpWhilePaused() {
  if (hangUpDeferred_ || writer_ == writerState::kEnded) return;
  if (!readWhilePaused(/*failuresCount=*/true)) {
    hangUpDeferred_ = true;
    defer();
    return;
  }
  hungUp_ = true;
  endWriter();
  WorkerPool::Connections().Submit([self = shared_from_this()] { self->leaveTables(); });
}

// Each read is held before it is read, as much as it can add, and then for
// what it holds: nothing is read that the bounds do not cover. What the
// last turn left comes first.
bool incomingConn::readWhilePaused(bool failuresCount, bool* ended) {
  if (!held_.Resize(std::max(held_.bytes(), goneBytes()))) return false;
  if (!backlog_) {
    if (!held_.Resize(goneBytes() + Backlog::MostAdded(pendingIn_.size()) + kHandlingMargin))
      return false;
    backlog_ = std::make_unique<Backlog>(decoder_.position());
    backlog_->Append(mqttcodec::AsBytes(pendingIn_));
    std::string().swap(pendingIn_);
    (void)held_.Resize(goneBytes());
  }
  char* buffer = readBuffer();
  for (;;) {
    const size_t margin = backlog_->Empty() ? kHandlingMargin : 0;
    if (!held_.Resize(goneBytes() + Backlog::MostAdded(kReadChunk) + margin)) return false;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(kReadChunk));
    if (n > 0)
      backlog_->Append(mqttcodec::Bytes(reinterpret_cast<const uint8_t*>(buffer), static_cast<size_t>(n)));
    (void)held_.Resize(goneBytes());
    if (n <= 0) {
      tlsOutcome out = tlsFailure(n, "read", "TLS read failed");
      if (failuresCount && out.kind == tlsOutcome::kFailed)
        hangUpFailure_ = std::make_unique<std::string>(std::move(out.why));
      if (ended) *ended = out.kind != tlsOutcome::kWaits;
      break;
    }
  }
  ERR_clear_error();
  return true;
}

size_t incomingConn::keptBytes() const {
  const size_t backlog = backlog_ ? backlog_->Bytes() : 0;
  return Lanes::kGoneOverhead + pendingIn_.capacity() + decoder_.capacity() + stepBytes_ + backlog;
}

size_t incomingConn::goneBytes() const {
  return keptBytes() + (backlog_ && !backlog_->Empty() ? kHandlingMargin : 0);
}

void incomingConn::shrinkHeld() {
  if (held_.bytes() == 0) return;
  if (fd_) {
    // A socket still open keeps what it holds until its backlog is handled;
    // from then on it is a connection like any other.
    if (!backlog_) {
      give_back::Freed(held_.bytes());
      (void)held_.Resize(0);
    }
    return;
  }
  // A turn adds at most the margin to what the connection keeps (a step's
  // records, a block's packets copied out before the block goes): it is
  // counted while a backlog is left, and never more is held than counted.
  assert(keptBytes() <= held_.bytes() && "a gone connection keeps more than it is counted for");
  const size_t before = held_.bytes();
  if (goneBytes() < before && held_.Resize(goneBytes())) give_back::Freed(before - held_.bytes());
}

incomingConn::tlsOutcome incomingConn::tlsFailure(int rc, const char* call, const char* what) {
  const int err = SSL_get_error(ssl_.get(), rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return {tlsOutcome::kWaits};
  if (err == SSL_ERROR_ZERO_RETURN) return {tlsOutcome::kEnd};
  // A peer that hangs up without close_notify has still ended its stream,
  // unless it left a record cut short.
  const unsigned long first = ERR_peek_error();
  if (err == SSL_ERROR_SSL && ERR_GET_LIB(first) == ERR_LIB_SSL &&
      ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING &&
      EndedBetweenRecords(ssl_.get(), tlsIn_)) {
    return {tlsOutcome::kEnd};
  }
  if (err == SSL_ERROR_SYSCALL && first == 0) {
    if (errno == 0) return {tlsOutcome::kEnd};
    return {tlsOutcome::kFailed, std::string(call) + ": " + std::strerror(errno)};
  }
  return {tlsOutcome::kFailed, TakeErrors(what)};
}

// The end of the stream ends the reader quietly; a failure (a failed
// handshake, a reset, a bad record) with an ERROR line.
void incomingConn::readFailed(int rc, const char* what) {
  tlsOutcome out = tlsFailure(rc, "read", what);
  if (out.kind == tlsOutcome::kEnd) endReader(ReaderEnd::kEof);
  if (out.kind == tlsOutcome::kFailed) {
    endReader(ReaderEnd::kError, protocol::DecodingErrorLine(out.why),
              reader_ == readerState::kHandshake ? StrangerLine::kHandshake
                                                 : StrangerLine::kDecoding);
  }
}

// A stranger is ranked by the steps its handshake takes: the first bytes of
// its ClientHello, then each whole message the gateway reads. Bytes that
// complete none are no step: a peer can trickle them at no cost. Once its
// certificate is read, one that is not listed makes room first: it can
// never have a CONNECT accepted, however far its handshake goes on.
void incomingConn::handshakeStep() {
  if (std::exchange(tlsIn_.messageRead, false)) {
    loop_.strangers().Progressed(*this, Strangers::Progress::kAnswered);
  } else if (BIO_number_read(SSL_get_rbio(ssl_.get())) > 0) {
    loop_.strangers().Progressed(*this, Strangers::Progress::kFirstFlight);
  }
  if (!session_.fingerprint().empty()) return;
  std::string fingerprint = PeerFingerprint(ssl_.get());
  if (fingerprint.empty()) return;
  if (!svr_->listed(fingerprint)) loop_.strangers().Unlisted(*this);
  session_.SetFingerprint(std::move(fingerprint));
}

void incomingConn::handshake() {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_accept(ssl_.get());
  if (rc != 1) {
    if (tlsIn_.handshakeTooLong) {
      endReader(ReaderEnd::kError,
                protocol::DecodingErrorLine(commons::text::Format(
                    "TLS handshake failed: more than %d bytes", kMaxHandshakeBytes)),
                StrangerLine::kHandshake);
      return;
    }
    readFailed(rc, "TLS handshake failed");
    if (reader_ == readerState::kHandshake) handshakeStep();
    return;
  }
  HandshakeDone(ssl_.get());
  moveReader(readerState::kReading);
  moveWriter(writerState::kOpen);
  handshakeStep();
  const std::string& fingerprint = session_.fingerprint();
  if (svr_->listed(fingerprint)) {
    loop_.strangers().Listed(*this, fingerprint);
  } else {
    loop_.strangers().Unlisted(*this);
  }
  readSome();
}

char* incomingConn::readBuffer() {
  static thread_local char* buffer = new char[kReadChunk];
  return buffer;
}

void incomingConn::readSome() {
  size_t packets = kTurnPackets;
  const bool more = feedPending(packets);
  if (more) shrinkHeld();
  if (!more || reader_ != readerState::kReading) return;
  if (!pendingIn_.empty() || backlog_) {
    // The turn's packets are spent: the rest waits for the next turn.
    wake(kRead);
    return;
  }
  if (!fd_) {
    // The socket is closed: what was read before is all there was.
    endAfterClose();
    return;
  }
  char* buffer = readBuffer();
  size_t turn = 0;
  while (reader_ == readerState::kReading) {
    if (turn >= kReadTurn || packets == 0) {
      // The socket is edge-triggered: what is left is read on the next turn.
      wake(kRead);
      return;
    }
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(kReadChunk));
    if (n > 0) {
      if (tailDeadline_) disarmTailDeadline();
      turn += static_cast<size_t>(n);
      size_t used = 0;
      const mqttcodec::Bytes input(reinterpret_cast<const uint8_t*>(buffer),
                                   static_cast<size_t>(n));
      if (!feed(input, used, packets)) return;
      if (used < input.size()) pendingIn_.append(buffer + used, input.size() - used);
      continue;
    }
    if (tail_) {
      tailReadStopped(n);
    } else {
      readFailed(n, "TLS read failed");
    }
    return;
  }
}

// The tail reads what the device sent before its session ended; what it
// sends after the tail has caught up with it, at the end of a packet, is
// not part of the session. A packet it is still sending is awaited, for
// the drain time at most.
void incomingConn::tailReadStopped(int rc) {
  tlsOutcome out = tlsFailure(rc, "read", "TLS read failed");
  if (out.kind == tlsOutcome::kWaits) {
    if (atPacketBoundary()) {
      endReader(ReaderEnd::kClosed);
    } else {
      armTailDeadline();
    }
    return;
  }
  // A device that resets a connection the gateway ended has left, like
  // one that closes it; a packet it cut short has its line all the same.
  const bool betweenRecords = EndedBetweenRecords(ssl_.get(), tlsIn_);
  if (out.kind == tlsOutcome::kEnd || betweenRecords) {
    if (atPacketBoundary()) {
      endReader(ReaderEnd::kEof);
      return;
    }
    packetCut("its stream ended in the middle of a packet sent before its session ended");
    return;
  }
  endReader(ReaderEnd::kError, protocol::DecodingErrorLine(out.why), StrangerLine::kDecoding);
}

void incomingConn::packetCut(std::string_view what) {
  endReader(ReaderEnd::kError,
            protocol::DecodingErrorLine(commons::text::Format(
                "%s: %s; %d bytes of it were not forwarded", clientid_, what, cutPacketBytes())),
            StrangerLine::kDecoding);
}

bool incomingConn::atPacketBoundary() const {
  return decoder_.position().at_start() && pendingIn_.empty() && !backlog_ &&
         EndedBetweenRecords(ssl_.get(), tlsIn_);
}

size_t incomingConn::cutPacketBytes() const {
  return decoder_.bytes_held() + pendingIn_.size() + droppedAtClose_;
}

void incomingConn::armTailDeadline() {
  if (tailDeadline_) return;
  tailDeadline_ = true;
  loop_.drains().Enter(shared_from_this(), Draining::Clock::now() + Draining::kDrainTime);
}

void incomingConn::disarmTailDeadline() {
  if (!std::exchange(tailDeadline_, false)) return;
  loop_.drains().Leave(*this);
}

void incomingConn::endAfterClose() {
  if (hangUpFailure_) {
    const std::unique_ptr<std::string> why = std::move(hangUpFailure_);
    endReader(ReaderEnd::kError, protocol::DecodingErrorLine(*why), StrangerLine::kDecoding);
    return;
  }
  // The gateway closed it once what had arrived was read: a packet the
  // device was still sending then is lost, and says so. A device that
  // left in the middle of one left it so.
  if (!hungUp_ && lane_ &&
      (!decoder_.position().at_start() || closedMidRecord_ || droppedAtClose_ > 0)) {
    packetCut("its session ended while it sent a packet");
    return;
  }
  endReader(hungUp_ ? ReaderEnd::kEof : ReaderEnd::kClosed);
}

// Splits input into packets and handles them until it is used up, the turn's
// packets are, or the reader pauses for a worker step or ends. False when
// nothing more is to be read.
bool incomingConn::feed(mqttcodec::Bytes input, size_t& used, size_t& packets) {
  while (used < input.size() && reader_ == readerState::kReading && packets > 0) {
    if (auto actions = next(input, used)) {
      --packets;
      dispatch(std::move(*actions), input, used, packets);
    }
  }
  return reader_ != readerState::kEnded;
}

// What a turn that used its share left, then what arrived while the
// reader was paused, is handled before anything newer. Each is taken out
// while it is fed (the reader's end lets them go), and what is left goes
// back without a copy.
bool incomingConn::feedPending(size_t& packets) {
  if (!pendingIn_.empty()) {
    std::string pending;
    pending.swap(pendingIn_);
    size_t used = 0;
    if (!feed(mqttcodec::AsBytes(pending), used, packets)) return false;
    if (used < pending.size()) {
      pending.erase(0, used);
      pendingIn_.swap(pending);
      return true;
    }
  }
  if (!backlog_) return true;
  std::unique_ptr<Backlog> backlog = std::move(backlog_);
  while (!backlog->Empty() && reader_ == readerState::kReading && packets > 0) {
    const mqttcodec::Bytes front = backlog->Front();
    size_t used = 0;
    if (!feed(front, used, packets)) return false;
    backlog->Handled(used);
    if (used < front.size()) break;
  }
  if (!backlog->Empty()) backlog_ = std::move(backlog);
  return true;
}

// What the session says about the next packet of input, or nothing while it
// has not arrived whole. A decoder that stops ends the reader.
std::optional<protocol::Actions> incomingConn::next(mqttcodec::Bytes input, size_t& used) {
  const auto step = decoder_.Feed(input.subspan(used));
  used += step.consumed;
  switch (step.status) {
    case mqttcodec::StreamDecoder::Status::kNeedMore:
      break;
    case mqttcodec::StreamDecoder::Status::kPacket:
      return session_.Handle(decoder_.TakeFrame());
    case mqttcodec::StreamDecoder::Status::kError:
      return protocol::Actions{protocol::Stopped(decoder_.error())};
  }
  return std::nullopt;
}

// Carries out what the session says of a packet. QoS 0 PUBLISH packets that
// have already arrived behind it go to the forwarding pool together, still
// forwarded one after another in their order; each counts toward the turn.
void incomingConn::dispatch(protocol::Actions actions, mqttcodec::Bytes input, size_t& used,
                            size_t& packets) {
  std::vector<protocol::Forward> batch;
  std::optional<protocol::Close> end;  // behind the batch
  // Each handler says whether the reader goes on with the packet's actions.
  auto carryOut = protocol::Overloaded{
      [&](protocol::Send& send) {
        submitBytes(std::move(send.bytes));
        return true;
      },
      [&](protocol::Forward& forward) {
        batch.push_back(std::move(forward));
        return true;
      },
      [&](protocol::Register& reg) REQUIRES(ioMu_) {
        startRegistration(std::move(reg.clientId));
        return false;
      },
      [&](protocol::Drop& drop) {
        log().Error("%s", drop.error);
        return true;
      },
      [&](protocol::Close& close) REQUIRES(ioMu_) {
        // The end comes after what arrived before it has been forwarded.
        if (batch.empty()) {
          this->close(close);
        } else {
          end = std::move(close);
        }
        return false;
      },
  };
  for (;;) {
    for (auto& action : actions) {
      if (!std::visit(carryOut, action)) break;
    }
    if (reader_ != readerState::kReading) return;  // registering, or ended
    if (end || batch.empty() || batch.size() >= kMaxPublishBatch || packets == 0 ||
        !nextIsForTheRouter(input.subspan(used))) {
      break;
    }
    auto more = next(input, used);
    if (!more) break;
    --packets;
    actions = std::move(*more);
  }
  if (!batch.empty()) startForwarding(std::move(batch), std::move(end));
}

void incomingConn::startRegistration(std::string clientId) {
  clientid_ = std::move(clientId);
  accepted_.store(true);
  leaveStrangers();
  moveReader(readerState::kRegistering);
  lane_ = svr_->lanes().For(clientid_, svr_);
  joined_ = lane_->Join(this);
  held_ = Held(lane_);
  WorkerPool::Connections().Submit(
      [self = shared_from_this(), lane = lane_] { self->registerConnection(lane); });
}

// A batch before the session's end is the reader's last step. It goes to the
// router behind what the device's earlier connections read (lanes.h).
void incomingConn::startForwarding(std::vector<protocol::Forward> batch,
                                   std::optional<protocol::Close> end) {
  if (end) {
    sessionEnd_ = std::make_unique<protocol::Close>(std::move(*end));
    moveReader(readerState::kForwardingLast);
  } else {
    moveReader(readerState::kForwarding);
  }
  stepBytes_ = batch.capacity() * sizeof(protocol::Forward);
  for (const auto& f : batch) stepBytes_ += f.frame.body.capacity();
  auto self = shared_from_this();
  lane_->Submit(
      this, [self, batch = std::move(batch)]() mutable { self->forwardPublishes(batch); },
      [self] { self->wake(kResume); });
  // A peer that left while the registration held the reader, or whose end
  // came with these bytes, and a tail that may give its socket up: taken
  // up once the reader is out of its turn, as the rest of the stream is
  // read into the turn's buffer.
  if (peerGone_ || (tail_ && fd_)) wake(kGone);
}

void incomingConn::settleTail() {
  if (reader_ == readerState::kForwardingLast) {
    // Its end is read: what it holds is all it needs.
    if (!held_.Resize(std::max(held_.bytes(), goneBytes()))) return;
  } else {
    bool ended = false;
    if (!readWhilePaused(/*failuresCount=*/false, &ended)) return;
    const bool caughtUp = backlog_->Complete() && EndedBetweenRecords(ssl_.get(), tlsIn_);
    if (!ended && !caughtUp) return;
  }
  closeSocket();
  undefer();
}

mqttcodec::Admission incomingConn::admit(const mqttcodec::FixedHeader& header) {
  mqttcodec::Admission a = session_.Admit(header);
  if (!a.accept || session_.connected()) return a;
  // A stranger's CONNECT: a large one holds its bytes only within the
  // strangers' shared budget, and is refused as too large without it.
  if (header.remaining_length <= Strangers::kFreeConnectBytes) return a;
  if (Strangers::Get().Reserve(header.remaining_length)) {
    connectShare_ = header.remaining_length;
    return a;
  }
  return mqttcodec::Admission::AcceptUpTo(Strangers::kFreeConnectBytes);
}

void incomingConn::leaveStrangers() {
  loop_.strangers().Leave(*this);
  if (connectShare_ > 0) Strangers::Get().Release(std::exchange(connectShare_, 0));
}

// A connection still without an accepted CONNECT at its deadline ends with
// its ERROR line; one that makes room for a newer one as well.
void incomingConn::expel(Strangers::Why why) {
  if (accepted_.load()) return;
  if (reader_ != readerState::kHandshake && reader_ != readerState::kReading) return;
  if (why == Strangers::Why::kTimedOut) {
    endReader(ReaderEnd::kError,
              protocol::DecodingErrorLine(commons::text::Format(
                  "no CONNECT accepted within %v", Strangers::Get().limits().deadline)),
              StrangerLine::kTimedOut);
    return;
  }
  endReader(ReaderEnd::kError,
            protocol::DecodingErrorLine("connection closed to make room for a newer one"),
            StrangerLine::kCrowded);
}

void incomingConn::logError(StrangerLine kind, const std::string& line) {
  if (accepted_.load()) {
    log().Error("%s", line);
  } else if (const auto leftOut = svr_->strangerLineDue(kind)) {
    log().Error("%s%s", line, SparseLine::LeftOut(*leftOut));
  }
}

bool incomingConn::nextIsForTheRouter(mqttcodec::Bytes rest) const {
  const auto h = mqttcodec::ParseFixedHeader(rest);
  return h.status == mqttcodec::ParseStatus::kOk && protocol::ForTheRouter(h.header);
}

void incomingConn::close(const protocol::Close& end) {
  if (end.error.empty()) {
    endReader(ReaderEnd::kQuiet);
  } else {
    endReader(ReaderEnd::kError, end.error, StrangerLine::kDecoding);
  }
}

// The reader ends, logged when the cause is worth a line, and exits at
// once: it never ends while a worker step holds it. Leaving the tables may
// wait for their locks, so it runs on a worker; a connection that never had
// a CONNECT accepted is in no table and only closes its job queue.
void incomingConn::endReader(ReaderEnd how, const std::string& errorLine, StrangerLine kind) {
  moveReader(readerState::kEnded);
  leaveStrangers();
  if (how == ReaderEnd::kError) logError(kind, errorLine);
  if (how == ReaderEnd::kEof) log().Debug("incomingConn reader EOF %v", addr());
  if (how == ReaderEnd::kClosed)
    log().Debug("incomingConn reader use of closed network connection %v", addr());
  std::string().swap(pendingIn_);
  backlog_.reset();
  disarmTailDeadline();
  // The tail is read: its socket closes, and its place goes back.
  if (fd_ && writer_ == writerState::kEnded) closeSocket();
  give_back::Freed(held_.bytes());
  (void)held_.Resize(0);
  hangUpDeferred_ = false;
  undefer();
  if (lane_) lane_->Leave(this);
  if (session_.connected()) {
    WorkerPool::Connections().Submit([self = shared_from_this()] { self->readerExit(); });
    return;
  }
  jobs_.close();
  writeSome();
}

void incomingConn::writeSome() {
  switch (writer_) {
    case writerState::kEnded:
      return;
    case writerState::kWaiting:
      // The reader ended before a TLS session was made: nothing is written.
      if (jobs_.closed()) endWriter();
      return;
    case writerState::kFailed: {
      const std::unique_ptr<std::string> why = std::move(writeFailure_);
      writerFailed(*why);
      return;
    }
    case writerState::kOpen:
      break;
  }
  for (;;) {
    if (outDone_ < out_.size()) {
      ERR_clear_error();
      errno = 0;
      const int n =
          SSL_write(ssl_.get(), out_.data() + outDone_, static_cast<int>(out_.size() - outDone_));
      if (n <= 0) {
        if (auto why = writeFailed(n)) {
          writerFailed(*why);
        } else {
          drainIfEnded();
        }
        return;
      }
      outDone_ += static_cast<size_t>(n);
      while (!marks_.empty() && marks_.front().end <= outDone_) {
        if (marks_.front().disconnect) {
          // Its receipt runs once the connection is closed.
          if (marks_.front().r) log().Debug("incomingConn writer receipt return %v", addr());
          log().Debug("Disconnect message is sent from the MQTT writer.");
          endSession();
          return;
        }
        receipt r = std::move(marks_.front().r);
        marks_.pop_front();
        if (r) {
          log().Debug("incomingConn writer receipt return %v", addr());
          r();
        }
      }
      continue;
    }
    out_.clear();
    outDone_ = 0;
    const jobQueue::took took = jobs_.take([this](job&& j) {
      ioMu_.AssertHeld();
      out_ += j.m;
      marks_.push_back(Mark{out_.size(), std::move(j.r), j.disconnect});
      return out_.size() < kWriteBatch;
    });
    if (took == jobQueue::took::kDrained) {
      endWriter();
      return;
    }
    if (took == jobQueue::took::kNothing) {
      if (out_.capacity() > 0) std::string().swap(out_);
      return;
    }
  }
}

// OpenSSL writes nothing more once the reader has met the end of the
// peer's stream: the device has left, which is no failure of the gateway's
// (the reader's end had no line either). An empty text says so.
std::optional<std::string> incomingConn::writeFailed(int n) {
  tlsOutcome out = tlsFailure(n, "write", "TLS write failed");
  if (out.kind == tlsOutcome::kWaits) return std::nullopt;
  if (out.kind == tlsOutcome::kEnd) return std::string();
  return std::move(out.why);
}

// The job whose write failed still gets its receipt, with the others.
void incomingConn::writerFailed(const std::string& why) {
  if (!why.empty())
    logError(StrangerLine::kWrite, "MQTT message encoding error: unable to encode MQTT message. " + why);
  endWriter();
}

// The writer ends and closes the connection, or leaves its socket to the
// reader when the device's session still has what it sent to read (the
// tail). Then the receipts of the jobs it will never write (or has just
// written, a DISCONNECT) run, so that nobody waits for a writer that is
// gone, and whoever waited for a DISCONNECT finds the session ended. A
// reader that is not held by a worker step ends with it, or reads its
// tail; a held one goes on once its step is done.
void incomingConn::endWriter() {
  if (writer_ == writerState::kEnded) return;
  const bool tls = writer_ != writerState::kWaiting;
  // Before close_notify: a paused reader may read what has arrived first.
  const bool tail = tls && keepsReading();
  moveWriter(writerState::kEnded);
  std::vector<receipt> receipts;
  marks_.forEach([&](Mark& m) {
    if (m.r) receipts.push_back(std::move(m.r));
  });
  marks_.clear();
  std::string().swap(out_);
  outDone_ = 0;
  if (tls) {
    SSL_set_quiet_shutdown(ssl_.get(), 0);
    (void)SSL_shutdown(ssl_.get());  // close_notify, best effort
  }
  ERR_clear_error();
  stopDrain();
  if (tail) {
    tail_ = true;
    // The device sees its session end; what it sent before is still read.
    ::shutdown(fd_.get(), SHUT_WR);
    defer();
  } else {
    closeSocket();
  }
  log().Debug("incomingConn writer conn.Close done %v %v", addr(), "<nil>");
  jobs_.writerEnded();
  for (auto& r : receipts) r();
  if (tail) {
    if (reader_ == readerState::kReading) wake(kRead);
  } else if (reader_ == readerState::kHandshake || reader_ == readerState::kReading) {
    endReader(ReaderEnd::kClosed);
  }
}

bool incomingConn::keepsReading() {
  // A stranger's, and a refused one's, input is nobody's messages.
  if (!lane_ || hungUp_) return false;
  switch (reader_) {
    case readerState::kReading:
      return true;
    case readerState::kRegistering:
    case readerState::kForwarding:
      return hangUpDeferred_ || !readWhilePaused(/*failuresCount=*/false);
    case readerState::kForwardingLast:
      // Its end is read already: what it holds is all it needs.
      return !held_.Resize(std::max(held_.bytes(), goneBytes()));
    case readerState::kNew:
    case readerState::kHandshake:
    case readerState::kEnded:
      return false;
  }
  return false;
}

void incomingConn::closeSocket() {
  if (fd_) closedMidRecord_ = ssl_ && !EndedBetweenRecords(ssl_.get(), tlsIn_);
  // The descriptor is still open, so no other connection can be registered
  // under its number: unregistering one that never was changes nothing.
  loop_.Unregister(fd_.get());
  ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
  releasePlace();
  ssl_.reset();
  // What read so far can no longer complete goes now.
  if (backlog_) {
    droppedAtClose_ += backlog_->DropIncomplete();
    if (backlog_->Empty()) backlog_.reset();
  }
  shrinkHeld();
}

void incomingConn::defer() {
  if (std::exchange(defers_, true)) return;
  lane_->Deferred();
}

void incomingConn::undefer() {
  if (std::exchange(defers_, false)) lane_->Undeferred();
}

// The gateway ends a device's session (a take-over, a reload): what the
// device sent before is read all the same, and forwarded behind what was
// read before, in its lane (endWriter).
void incomingConn::endSession() {
  // A registration that is done queues the CONNACK, then the reader's
  // resume: an event of the socket may end the session in between, with
  // what the device sent after its CONNACK unread. The resume is taken up
  // first. Only this thread takes bits, so one seen pending stays until it
  // does.
  const uint32_t pending = wakeBits_.load(std::memory_order_acquire);
  if (reader_ == readerState::kRegistering && (pending & kResume)) {
    wakeBits_.fetch_and(~uint32_t{kResume}, std::memory_order_acq_rel);
    resume();
  }
  endWriter();
}

// The forwards of a connection whose socket is closed (under way, waiting,
// or still to come of what it read) need a descriptor of their own: its
// device's lane keeps a place for them. What it read and has not forwarded
// is counted in held_ already (keepsReading, hangUpWhilePaused).
void incomingConn::releasePlace() {
  if (!lane_ || reader_ == readerState::kEnded) {
    place_.Release();
    return;
  }
  lane_->SocketClosed(this, std::move(place_));
}

void incomingConn::drainIfEnded() {
  if (draining_ || !jobs_.closed()) return;
  draining_ = true;
  auto self = shared_from_this();
  loop_.drains().Enter(self, Draining::Clock::now() + Draining::kDrainTime);
  if (!accepted_.load()) return;
  for (auto& older : svr_->draining().Enter(self, clientid_, PeerFingerprint(ssl_.get())))
    older->StopDraining(false);
}

void incomingConn::stopDrain() {
  if (!std::exchange(draining_, false)) return;
  loop_.drains().Leave(*this);
  svr_->draining().Leave(this);
}

// A draining connection whose time is up, or that a newer one of its device
// or certificate replaces, ends as a failed write does.
void incomingConn::cut(bool timedOut) {
  if (!draining_ || writer_ == writerState::kEnded) return;
  // What the peer has not taken is given up: the close resets the
  // connection, so that the kernel does not go on holding it either.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  writerFailed(timedOut ? commons::text::Format(
                              "write: what was left to write was not taken within %v of the "
                              "reader's end",
                              Draining::kDrainTime)
                        : std::string("write: a newer connection of the same device or "
                                      "certificate is draining too"));
}

// ---- worker pool ------------------------------------------------------------

// Everything one accepted CONNECT registers (client table, device table,
// connections table) changes under the client table's lock, so that two
// CONNECTs with one identifier can never leave a table pointing at the
// connection that lost.
void incomingConn::registerConnection(std::shared_ptr<Lane> lane) {
  auto self = shared_from_this();
  // A device's registrations enter the tables one at a time, in the order
  // their CONNECTs were accepted; one whose gone connections hold their
  // share waits until that is forwarded, so that what waits does not grow
  // with each return. The lane runs the retry, so it is alive then.
  const std::weak_ptr<Lane> retryLane = lane;
  switch (lane->Register(
      this,
      [self, retryLane] {
        WorkerPool::Connections().Submit([self, lane = retryLane.lock()] {
          if (lane) self->registerConnection(lane);
        });
      },
      [self] { self->supersede(); })) {
    case Lane::Registration::kWaits:
      return;
    case Lane::Registration::kSuperseded:
      supersede();
      return;
    case Lane::Registration::kGo:
      break;
  }
  ClientTable::Get().Add(
      self,
      [this, self] {
        devicemanager::AddDevice(clientid_, kProtocol, self);
        // The CONNACK is queued once the device can be reached, so a router
        // message sent when it arrives is not lost, and before any delivery
        // can queue a PUBLISH, which needs the connections table's lock.
        svr_->addConnection(self, [this] { submitBytes(session_.Registered().bytes); });
        wake(kResume);
      },
      [this] { supersede(); });
}

// A newer CONNECT of the device entered first, or waits in its place: this
// one is answered and taken over at once, as it would have been had it
// entered before. It was never in a table.
void incomingConn::supersede() {
  log().Debug("incomingConn registration superseded by a newer one %v", addr());
  submitBytes(session_.Registered().bytes);
  markDone();
  putDisconnect([] {});
  wake(kResume);
}

// Each message's bytes become its invocation's payload (its topic before
// it is cut off), so a large one is held once, and goes once it is sent.
void incomingConn::forwardPublishes(std::vector<protocol::Forward>& forwards) {
  for (auto& f : forwards) {
    const std::string topic(f.topic());
    std::vector<uint8_t> payload = std::move(f.frame.body);
    payload.erase(payload.begin(), payload.begin() + static_cast<ptrdiff_t>(f.payloadAt));
    payload.resize(f.payloadSize);
    const size_t bytes = payload.capacity();
    (void)msgtranslator::SendMessageToIPC(clientid_, topic, std::move(payload));
    give_back::Freed(bytes);
  }
}

void incomingConn::leaveTables() {
  ClientTable::Get().Del(this);
  log().Debug("incomingConn reader after del %v", addr());
  svr_->removeConnection(this);
}

void incomingConn::readerExit() {
  log().Debug("incomingConn reader exit %v", addr());
  leaveTables();
  jobs_.close();
  log().Debug("incomingConn reader after jobs close %v", addr());
  wake(kJobs);
}

}  // namespace linkwarden::mqtt
