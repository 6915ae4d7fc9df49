#include "functions/linkwarden/mqtt/conn.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "commons/text/format.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/mqtt/clients.h"
#include "functions/linkwarden/mqtt/server.h"
#include "functions/linkwarden/msgtranslator/msgtranslator.h"

namespace linkwarden::mqtt {
namespace {

using commons::text::Format;
using namespace std::chrono_literals;

constexpr const char* kProtocol = "mqtt";
constexpr const char* kClosedConn = "use of closed network connection";
constexpr size_t kReadChunk = 32 * 1024;
constexpr size_t kWriteBatch = 64 * 1024;
// QoS 0 PUBLISH packets that have already arrived go to one worker step
// together, still forwarded one after another in their order.
constexpr size_t kMaxPublishBatch = 64;

std::string DecodingError(const std::string& why) {
  return "MQTT message decoding error: unable to decode received MQTT message. " + why;
}

}  // namespace

incomingConn::incomingConn(std::shared_ptr<Server> svr, Fd fd, SslCtxPtr ctx,
                           std::string remoteAddr, IoLoop& loop)
    : svr_(std::move(svr)),
      loop_(loop),
      session_(svr_->clientCerts, std::move(remoteAddr)),
      fd_(std::move(fd)),
      ctx_(std::move(ctx)),
      decoder_([this](const mqttcodec::FixedHeader& h) { return session_.Admit(h); }) {}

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
  return Format("{IncomingConn: %v}", clientid_);
}

void incomingConn::start() {
  wake(kStart);
}

void incomingConn::wake(uint32_t what) {
  if (wakeBits_.fetch_or(what, std::memory_order_acq_rel) == 0) loop_.Wake(shared_from_this());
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
  bool free = handshakeDone_ && !closed_ && !writerEnded_ && outDone_ >= out_.size();
  if (free) {
    commons::sync::MutexLock lock(jobsMu_);
    free = jobs_.empty() && !jobsClosed_ && !writerGone_;
  }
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
      if (auto failure = writeFailed(n))
        writeFailure_ = std::make_unique<WriteFailure>(std::move(*failure));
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
  bool full = false;
  {
    commons::sync::MutexLock lock(jobsMu_);
    if (jobsClosed_ || writerGone_) return;
    if (ordinaryJobs_ >= kJobCapacity) {
      full = true;
    } else {
      jobs_.push_back(job{std::move(bytes), nullptr, false});
      ++ordinaryJobs_;
    }
  }
  if (full) {
    log().Error("MQTT client error: The client %s failed to submit message.", String());
    return;
  }
  wake(kJobs);
}

void incomingConn::putDisconnect(std::function<void()> receipt) {
  std::string bytes;
  (void)mqttcodec::Encode(mqttcodec::Disconnect{}, bytes);
  {
    commons::sync::MutexLock lock(jobsMu_);
    if (!writerGone_ && !jobsClosed_) {
      jobs_.push_back(job{std::move(bytes), std::move(receipt), true});
      receipt = nullptr;
    }
  }
  // Nobody will write it: the wait ends now.
  if (receipt) {
    receipt();
    return;
  }
  wake(kJobs);
}

void incomingConn::kill() {
  wake(kKill);
}

// ---- loop thread ------------------------------------------------------------

void incomingConn::OnWake() {
  commons::sync::MutexLock io(ioMu_);
  const uint32_t bits = wakeBits_.exchange(0, std::memory_order_acq_rel);
  if (bits & kStart) {
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1) {
      endReader(ReaderEnd::kError, DecodingError(TakeErrors("cannot start TLS")));
      return;
    }
    SSL_set_accept_state(ssl_.get());
    loop_.Register(fd_.get(), EPOLLIN | EPOLLOUT | EPOLLRDHUP, shared_from_this());
    registered_ = true;
    handshake();
  }
  if (bits & kKill) closeConnection();
  if (bits & kResume) paused_ = forwarding_ = false;
  if (bits & kEndReader) endReader(ReaderEnd::kQuiet);
  if ((bits & kResume) && !readerEnded_ && deferredClose_) close(*deferredClose_);
  if ((bits & kResume) && !readerEnded_) {
    // What arrived before the connection closed is still handled in order.
    std::string pending;
    pending.swap(pendingIn_);
    size_t used = 0;
    if (feed(mqttcodec::AsBytes(pending), used) && used < pending.size())
      pendingIn_.assign(pending, used);
    if (!paused_ && !readerEnded_) {
      if (closed_) {
        endReader(hungUp_ ? ReaderEnd::kEof : ReaderEnd::kClosed);
      } else {
        readSome();
      }
    }
  }
  exitReader();
  if (bits & (kJobs | kResume)) writeSome();
}

void incomingConn::OnEvents(uint32_t events) {
  commons::sync::MutexLock io(ioMu_);
  if (closed_) return;
  if (!handshakeDone_) {
    handshake();
    return;
  }
  if (!paused_ && !readerEnded_) {
    readSome();
  } else if (paused_ && !readerEnded_ && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR))) {
    hangUpWhilePaused();
  }
  if (!closed_) writeSome();
}

// The device has gone while a step of its reader is under way (a forward may
// wait as long as the IPC server takes): the socket and the tables are given
// up now, and what it sent before is still handled, in order, once the step
// is done. After the peer's FIN no more can arrive, so the rest is bounded.
void incomingConn::hangUpWhilePaused() {
  char* buffer = readBuffer();
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(kReadChunk));
    if (n <= 0) break;  // the end, a reset, or a record cut short: nothing more comes
    pendingIn_.append(buffer, static_cast<size_t>(n));
  }
  ERR_clear_error();
  hungUp_ = true;
  closeConnection();
  // A forward runs only for a registered connection; during a registration
  // the tables are left once it is done, when the reader ends.
  if (forwarding_)
    WorkerPool::Connections().Submit([self = shared_from_this()] { self->leaveTables(); });
}

// A TLS call that returned rc <= 0: nothing to do while it waits for the
// socket; the end of the stream ends the reader quietly; anything else
// (a failed handshake, a reset, a bad record) with an ERROR line. The
// caller cleared errno and OpenSSL's error queue before the call.
void incomingConn::readFailed(int rc, const char* what) {
  const int err = SSL_get_error(ssl_.get(), rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
  const bool syscall = err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0;
  if (err == SSL_ERROR_ZERO_RETURN || (syscall && errno == 0)) {
    endReader(ReaderEnd::kEof);
  } else if (syscall) {
    endReader(ReaderEnd::kError, DecodingError(std::string("read: ") + std::strerror(errno)));
  } else {
    endReader(ReaderEnd::kError, DecodingError(TakeErrors(what)));
  }
}

void incomingConn::handshake() {
  ERR_clear_error();
  errno = 0;
  const int rc = SSL_accept(ssl_.get());
  if (rc != 1) {
    readFailed(rc, "TLS handshake failed");
    return;
  }
  handshakeDone_ = true;
  session_.SetFingerprint(PeerFingerprint(ssl_.get()));
  readSome();
}

char* incomingConn::readBuffer() {
  static thread_local char* buffer = new char[kReadChunk];
  return buffer;
}

void incomingConn::readSome() {
  char* buffer = readBuffer();
  while (!paused_ && !readerEnded_ && !closed_) {
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_.get(), buffer, static_cast<int>(kReadChunk));
    if (n > 0) {
      size_t used = 0;
      const mqttcodec::Bytes input(reinterpret_cast<const uint8_t*>(buffer),
                                   static_cast<size_t>(n));
      if (!feed(input, used)) return;
      if (used < input.size()) pendingIn_.append(buffer + used, input.size() - used);
      continue;
    }
    readFailed(n, "TLS read failed");
    return;
  }
}

// Splits input into packets and handles them until it is used up, the reader
// pauses for a worker step, or ends. False when nothing more is to be read.
bool incomingConn::feed(mqttcodec::Bytes input, size_t& used) {
  while (used < input.size() && !paused_ && !readerEnded_) {
    const auto step = decoder_.Feed(input.subspan(used));
    used += step.consumed;
    switch (step.status) {
      case mqttcodec::StreamDecoder::Status::kNeedMore:
        break;
      case mqttcodec::StreamDecoder::Status::kPacket:
        dispatch(input, used);
        break;
      case mqttcodec::StreamDecoder::Status::kError:
        if (decoder_.error().code == mqttcodec::Errc::kRefused) {
          endReader(ReaderEnd::kQuiet);  // not a CONNECT, before CONNECT
        } else {
          endReader(ReaderEnd::kError, DecodingError(decoder_.error().text));
        }
        return false;
    }
  }
  return !readerEnded_;
}

// Hands the packet to the session and carries out what it says. QoS 0
// PUBLISH packets that have already arrived behind it go to the forwarding
// pool together, still forwarded one after another in their order.
void incomingConn::dispatch(mqttcodec::Bytes input, size_t& used) {
  protocol::Actions actions = session_.Handle(decoder_.TakeFrame());
  std::vector<protocol::Forward> batch;
  for (;;) {
    for (auto& action : actions) {
      if (auto* send = std::get_if<protocol::Send>(&action)) {
        submitBytes(std::move(send->bytes));
      } else if (auto* forward = std::get_if<protocol::Forward>(&action)) {
        batch.push_back(std::move(*forward));
      } else if (auto* reg = std::get_if<protocol::Register>(&action)) {
        clientid_ = reg->clientId;
        accepted_.store(true);
        paused_ = true;
        WorkerPool::Connections().Submit(
            [self = shared_from_this()] { self->registerConnection(); });
        return;
      } else if (auto* end = std::get_if<protocol::Close>(&action)) {
        // The end comes after what arrived before it has been forwarded.
        if (batch.empty()) {
          close(*end);
          return;
        }
        deferredClose_ = std::make_unique<protocol::Close>(std::move(*end));
        break;
      }
    }
    if (deferredClose_ || batch.empty() || batch.size() >= kMaxPublishBatch ||
        !nextIsQos0Publish(input.subspan(used))) {
      break;
    }
    const auto step = decoder_.Feed(input.subspan(used));
    used += step.consumed;
    if (step.status == mqttcodec::StreamDecoder::Status::kError) {
      deferredClose_ =
          std::make_unique<protocol::Close>(protocol::Close{DecodingError(decoder_.error().text)});
      break;
    }
    if (step.status != mqttcodec::StreamDecoder::Status::kPacket) break;
    actions = session_.Handle(decoder_.TakeFrame());
  }
  if (batch.empty()) return;
  paused_ = forwarding_ = true;
  WorkerPool::Forwards().Submit([self = shared_from_this(), batch = std::move(batch)]() mutable {
    self->forwardPublishes(std::move(batch));
  });
}

bool incomingConn::nextIsQos0Publish(mqttcodec::Bytes rest) const {
  const auto h = mqttcodec::ParseFixedHeader(rest);
  return h.status == mqttcodec::ParseStatus::kOk &&
         h.header.type == mqttcodec::PacketType::kPublish && protocol::PublishQos(h.header) == 0;
}

void incomingConn::close(const protocol::Close& end) {
  const protocol::Close copy = end;
  deferredClose_.reset();
  if (copy.error.empty()) {
    endReader(ReaderEnd::kQuiet);
  } else {
    endReader(ReaderEnd::kError, copy.error);
  }
}

// The reader ends: logged when the cause is worth a line. Its exit follows
// once no worker step is running.
void incomingConn::endReader(ReaderEnd how, const std::string& errorLine) {
  if (!readerEnded_) {
    readerEnded_ = true;
    if (how == ReaderEnd::kError) log().Error("%s", errorLine);
    if (how == ReaderEnd::kEof) log().Debug("incomingConn reader EOF %v", addr());
    if (how == ReaderEnd::kClosed)
      log().Debug("incomingConn reader use of closed network connection %v", addr());
    std::string().swap(pendingIn_);
  }
  exitReader();
}

// Leaving the tables may wait for their locks, so it runs on a worker; a
// connection that never had a CONNECT accepted is in no table and only
// closes its job queue.
void incomingConn::exitReader() {
  if (!readerEnded_ || paused_ || exitStarted_) return;
  exitStarted_ = true;
  if (session_.connected()) {
    WorkerPool::Connections().Submit([self = shared_from_this()] { self->readerExit(); });
    return;
  }
  {
    commons::sync::MutexLock lock(jobsMu_);
    jobsClosed_ = true;
  }
  writeSome();
}

void incomingConn::writeSome() {
  if (writerEnded_) return;
  if (closed_) {
    endWriter();
    return;
  }
  if (!handshakeDone_) {
    bool closedQueue;
    {
      commons::sync::MutexLock lock(jobsMu_);
      closedQueue = jobsClosed_;
    }
    if (closedQueue) endWriter();
    return;
  }
  if (writeFailure_) {
    const WriteFailure failure = std::move(*writeFailure_);
    writeFailure_.reset();
    writerFailed(failure.why, failure.logIt);
    return;
  }
  for (;;) {
    if (outDone_ < out_.size()) {
      ERR_clear_error();
      errno = 0;
      const int n =
          SSL_write(ssl_.get(), out_.data() + outDone_, static_cast<int>(out_.size() - outDone_));
      if (n <= 0) {
        if (auto failure = writeFailed(n)) writerFailed(failure->why, failure->logIt);
        return;
      }
      outDone_ += static_cast<size_t>(n);
      while (!marks_.empty() && marks_.front().end <= outDone_) {
        Mark mark = std::move(marks_.front());
        marks_.pop_front();
        if (mark.r) {
          log().Debug("incomingConn writer receipt return %v", addr());
          mark.r();
        }
        if (mark.disconnect) {
          log().Debug("Disconnect message is sent from the MQTT writer.");
          endWriter();
          return;
        }
      }
      continue;
    }
    out_.clear();
    outDone_ = 0;
    bool drained = false;
    {
      commons::sync::MutexLock lock(jobsMu_);
      while (!jobs_.empty() && out_.size() < kWriteBatch) {
        job& j = jobs_.front();
        out_ += j.m;
        marks_.push_back(Mark{out_.size(), std::move(j.r), j.disconnect});
        const bool disconnect = j.disconnect;
        if (!disconnect) --ordinaryJobs_;
        jobs_.pop_front();
        if (disconnect) break;  // nothing after a DISCONNECT is written
      }
      drained = out_.empty() && jobsClosed_;
    }
    if (drained) {
      endWriter();
      return;
    }
    if (out_.empty()) {
      if (out_.capacity() > 0) std::string().swap(out_);
      return;
    }
  }
}

std::optional<incomingConn::WriteFailure> incomingConn::writeFailed(int n) {
  const int err = SSL_get_error(ssl_.get(), n);
  if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return std::nullopt;
  if (closed_) return WriteFailure{kClosedConn, false};
  if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)
    return WriteFailure{std::string("write: ") + std::strerror(errno ? errno : EPIPE), true};
  return WriteFailure{TakeErrors("TLS write failed"), true};
}

void incomingConn::writerFailed(const std::string& why, bool logIt) {
  // The job whose write failed still gets its receipt.
  if (!marks_.empty() && marks_.front().r) marks_.front().r();
  if (!marks_.empty()) marks_.pop_front();
  if (logIt) log().Error("MQTT message encoding error: unable to encode MQTT message. %s", why);
  endWriter();
}

// The writer ends and closes the connection; receipts of jobs it will never
// write run now, so that nobody waits on a writer that is gone.
void incomingConn::endWriter() {
  if (writerEnded_) return;
  writerEnded_ = true;
  std::vector<std::function<void()>> receipts;
  marks_.forEach([&](Mark& m) {
    if (m.r) receipts.push_back(std::move(m.r));
  });
  marks_.clear();
  std::string().swap(out_);
  outDone_ = 0;
  {
    commons::sync::MutexLock lock(jobsMu_);
    writerGone_ = true;
    jobs_.forEach([&](job& j) {
      if (j.r) receipts.push_back(std::move(j.r));
    });
    jobs_.clear();
    ordinaryJobs_ = 0;
  }
  for (auto& r : receipts) r();
  closeConnection();
}

void incomingConn::closeConnection() {
  if (closed_) return;
  closed_ = true;
  if (ssl_ && handshakeDone_) {
    SSL_set_quiet_shutdown(ssl_.get(), 0);
    (void)SSL_shutdown(ssl_.get());  // close_notify, best effort
  }
  ERR_clear_error();
  if (registered_) loop_.Unregister(fd_.get());
  ::shutdown(fd_.get(), SHUT_RDWR);
  fd_.reset();
  log().Debug("incomingConn writer conn.Close done %v %v", addr(), "<nil>");
  ssl_.reset();
  if (!readerEnded_ && !paused_) endReader(ReaderEnd::kClosed);
  if (!writerEnded_) endWriter();
}

// ---- worker pool ------------------------------------------------------------

// Everything one accepted CONNECT registers (client table, device table,
// connections table) changes under the client table's lock, so that two
// CONNECTs with one identifier can never leave a table pointing at the
// connection that lost.
void incomingConn::registerConnection() {
  auto self = shared_from_this();
  ClientTable::Get().Add(self, [this, self] {
    devicemanager::AddDevice(clientid_, kProtocol, self);
    // The CONNACK is queued once the device can be reached, so a router
    // message sent when it arrives is not lost, and before any delivery can
    // queue a PUBLISH, which needs the connections table's lock.
    svr_->conns.add(self, [this] {
      for (auto& action : session_.Registered()) {
        if (auto* send = std::get_if<protocol::Send>(&action)) submitBytes(std::move(send->bytes));
      }
    });
    wake(kResume);
  });
}

void incomingConn::forwardPublishes(std::vector<protocol::Forward> forwards) {
  for (const auto& f : forwards)
    (void)msgtranslator::SendMessageToIPC(clientid_, f.topic(), f.payload());
  wake(kResume);
}

void incomingConn::leaveTables() {
  ClientTable::Get().Del(this);
  log().Debug("incomingConn reader after del %v", addr());
  svr_->conns.removeConnection(this);
}

void incomingConn::readerExit() {
  log().Debug("incomingConn reader exit %v", addr());
  leaveTables();
  {
    commons::sync::MutexLock lock(jobsMu_);
    jobsClosed_ = true;
  }
  log().Debug("incomingConn reader after jobs close %v", addr());
  wake(kJobs);
}

}  // namespace linkwarden::mqtt
