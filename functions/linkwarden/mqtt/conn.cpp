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
#include "functions/linkwarden/mqtt/connect_check.h"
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
// The largest CONNECT its fields allow: the protocol name and five more
// strings (client identifier, will topic, will message, user name,
// password) of at most 65,535 bytes, and four bytes of level, flags and
// keep-alive. Anything larger before a CONNECT was accepted is hostile.
constexpr uint32_t kMaxConnectBody = 6 * (2 + 65535) + 4;

// Receives a device table's termination request for one connection: the
// DISCONNECT goes out through the writer and the request's receipt runs once
// it was written (or the writer ended). Ends with the connection's Done.
class terminationWatcher final : public devicemanager::TerminateQueue {
 public:
  explicit terminationWatcher(std::weak_ptr<incomingConn> conn) : conn_(std::move(conn)) {}

  bool Send(devicemanager::TerminateMessage msg, std::chrono::milliseconds) override {
    auto conn = conn_.lock();
    if (!conn || conn->Done.Raised() || taken_.exchange(true)) return false;
    log().Debug("terminate self received %v", conn->addr());
    conn->putDisconnect([r = msg.R] { r->Raise(); });
    return true;
  }

 private:
  std::weak_ptr<incomingConn> conn_;
  std::atomic<bool> taken_{false};
};

}  // namespace

incomingConn::incomingConn(std::shared_ptr<Server> svr, int fd, SslCtxPtr ctx,
                           std::string remoteAddr, IoLoop& loop)
    : svr_(std::move(svr)),
      loop_(loop),
      remote_(std::move(remoteAddr)),
      fd_(fd),
      ctx_(std::move(ctx)),
      decoder_([this](const mqttcodec::FixedHeader& h) { return admit(h); }) {}

incomingConn::~incomingConn() {
  if (fd_ >= 0) ::close(fd_);
}

std::string incomingConn::String() const {
  return Format("{IncomingConn: %v}", clientid_);
}

mqttcodec::Admission incomingConn::admit(const mqttcodec::FixedHeader& h) const {
  if (!connectAccepted_.load(std::memory_order_acquire)) {
    // Until a CONNECT is accepted the peer is anyone with a certificate:
    // read nothing but a CONNECT of a size its fields can need.
    if (h.type != mqttcodec::PacketType::kConnect) return mqttcodec::Admission::Refuse();
    return mqttcodec::Admission::AcceptUpTo(kMaxConnectBody);
  }
  return mqttcodec::Admission::AcceptUpTo(mqttcodec::kMaxRemainingLength);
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
  bool full = false;
  {
    std::lock_guard lock(jobsMu_);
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
    std::lock_guard lock(jobsMu_);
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
  const uint32_t bits = wakeBits_.exchange(0, std::memory_order_acq_rel);
  if (bits & kStart) {
    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_) != 1) {
      endReader(true, TakeErrors("cannot start TLS"));
      return;
    }
    SSL_set_accept_state(ssl_.get());
    loop_.Register(fd_, EPOLLIN | EPOLLOUT | EPOLLRDHUP, shared_from_this());
    registered_ = true;
    handshake();
  }
  if (bits & kKill) closeConnection();
  if (bits & kResume) paused_ = false;
  if (bits & kEndReader) endReader(false, "");
  if ((bits & kResume) && !readerEnded_ && deferredError_) {
    endReader(true, deferredError_.text);
  }
  if ((bits & kResume) && !readerEnded_) {
    if (closed_) {
      endReader(false, kClosedConn);
    } else {
      std::string pending;
      pending.swap(pendingIn_);
      size_t used = 0;
      if (feed(mqttcodec::AsBytes(pending), used) && used < pending.size())
        pendingIn_.assign(pending, used);
      if (!paused_) readSome();
    }
  }
  exitReader();
  if (bits & (kJobs | kResume)) writeSome();
}

void incomingConn::OnEvents(uint32_t events) {
  (void)events;
  if (closed_) return;
  if (!handshakeDone_) {
    handshake();
    return;
  }
  if (!paused_ && !readerEnded_) readSome();
  if (!closed_) writeSome();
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
    endReader(false, "EOF");
  } else if (syscall) {
    endReader(true, std::string("read: ") + std::strerror(errno));
  } else {
    endReader(true, TakeErrors(what));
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
  fingerprint_ = PeerFingerprint(ssl_.get());
  readSome();
}

void incomingConn::readSome() {
  static thread_local char* buffer = new char[kReadChunk];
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
          endReader(false, "refused before CONNECT");
        } else {
          endReader(true, decoder_.error().text);
        }
        return false;
    }
  }
  return !readerEnded_;
}

void incomingConn::dispatch(mqttcodec::Bytes input, size_t& used) {
  using mqttcodec::PacketType;
  const PacketType type = decoder_.header().type;
  const bool accepted = connectAccepted_.load(std::memory_order_acquire);
  if (type == PacketType::kConnect) {
    if (accepted) {
      endReader(false, "second CONNECT");
      return;
    }
    paused_ = true;
    WorkerPool::Connections().Submit(
        [self = shared_from_this(), frame = decoder_.TakeFrame()]() mutable {
          self->handleConnect(std::move(frame));
        });
    return;
  }
  if (!accepted) {
    endReader(false, "packet before CONNECT");
    return;
  }
  if (type == PacketType::kPublish) {
    const uint8_t qos = (decoder_.header().flags >> 1) & 3;
    if (qos != 0) {
      log().Error("MQTT QoS Error: Duskwillow does not support QoS %v.", qos);
      endReader(false, "");
      return;
    }
    std::vector<mqttcodec::Frame> batch;
    batch.push_back(decoder_.TakeFrame());
    auto nextIsQos0Publish = [&] { return used < input.size() && (input[used] & 0xF6) == 0x30; };
    while (batch.size() < kMaxPublishBatch && nextIsQos0Publish()) {
      const auto step = decoder_.Feed(input.subspan(used));
      used += step.consumed;
      if (step.status == mqttcodec::StreamDecoder::Status::kPacket) {
        batch.push_back(decoder_.TakeFrame());
        continue;
      }
      // A malformed packet ends the reader, but only after what came before it.
      if (step.status == mqttcodec::StreamDecoder::Status::kError)
        deferredError_ = decoder_.error();
      break;
    }
    paused_ = true;
    WorkerPool::Forwards().Submit([self = shared_from_this(), batch = std::move(batch)]() mutable {
      self->forwardPublishes(std::move(batch));
    });
    return;
  }
  auto decoded = decoder_.Decode();
  if (decoded.error) {
    endReader(true, decoded.error.text);
    return;
  }
  switch (type) {
    case PacketType::kSubscribe: {
      const auto& sub = std::get<mqttcodec::Subscribe>(decoded.packet);
      submit(mqttcodec::Suback{sub.packet_id, std::vector<uint8_t>(sub.topics.size(), 0)});
      return;
    }
    case PacketType::kUnsubscribe:
      submit(mqttcodec::Unsuback{std::get<mqttcodec::Unsubscribe>(decoded.packet).packet_id});
      return;
    case PacketType::kPingreq:
      submit(mqttcodec::Pingresp{});
      return;
    case PacketType::kDisconnect:
      log().Debug("incomingConn reader Disconnect process %v", addr_);
      endReader(false, "");
      return;
    default:
      log().Error("reader: unknown msg type %T", commons::text::TypeName{PacketTypeName(type)});
      endReader(false, "");
      return;
  }
}

// The reader ends: logged when the cause is worth a line. Its exit follows
// once no worker step is running.
void incomingConn::endReader(bool logIt, const std::string& why) {
  if (!readerEnded_) {
    readerEnded_ = true;
    if (logIt)
      log().Error("MQTT message decoding error: unable to decode received MQTT message. %s", why);
    if (why == "EOF") log().Debug("incomingConn reader EOF %v", addr_);
    if (why == kClosedConn)
      log().Debug("incomingConn reader use of closed network connection %v", addr_);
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
  if (connectAccepted_.load(std::memory_order_acquire)) {
    WorkerPool::Connections().Submit([self = shared_from_this()] { self->readerExit(); });
    return;
  }
  {
    std::lock_guard lock(jobsMu_);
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
      std::lock_guard lock(jobsMu_);
      closedQueue = jobsClosed_;
    }
    if (closedQueue) endWriter();
    return;
  }
  for (;;) {
    if (outDone_ < out_.size()) {
      ERR_clear_error();
      errno = 0;
      const int n =
          SSL_write(ssl_.get(), out_.data() + outDone_, static_cast<int>(out_.size() - outDone_));
      if (n <= 0) {
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return;
        if (closed_) {
          writerFailed(kClosedConn, false);
        } else if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
          writerFailed(std::string("write: ") + std::strerror(errno ? errno : EPIPE), true);
        } else {
          writerFailed(TakeErrors("TLS write failed"), true);
        }
        return;
      }
      outDone_ += static_cast<size_t>(n);
      while (!marks_.empty() && marks_.front().end <= outDone_) {
        Mark mark = std::move(marks_.front());
        marks_.pop_front();
        if (mark.r) {
          log().Debug("incomingConn writer receipt return %v", addr_);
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
      std::lock_guard lock(jobsMu_);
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
  for (auto& m : marks_) {
    if (m.r) receipts.push_back(std::move(m.r));
  }
  marks_.clear();
  std::string().swap(out_);
  outDone_ = 0;
  {
    std::lock_guard lock(jobsMu_);
    writerGone_ = true;
    for (auto& j : jobs_) {
      if (j.r) receipts.push_back(std::move(j.r));
    }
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
  if (registered_) loop_.Unregister(fd_);
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  log().Debug("incomingConn writer conn.Close done %v %v", addr_, "<nil>");
  fd_ = -1;
  ssl_.reset();
  if (!readerEnded_ && !paused_) endReader(false, kClosedConn);
  if (!writerEnded_) endWriter();
}

// ---- worker pool ------------------------------------------------------------

void incomingConn::handleConnect(mqttcodec::Frame frame) {
  auto decoded = mqttcodec::DecodeBody(frame.header, frame.body);
  if (decoded.error) {
    log().Error("MQTT message decoding error: unable to decode received MQTT message. %s",
                decoded.error.text);
    wake(kResume | kEndReader);
    return;
  }
  const auto& c = std::get<mqttcodec::Connect>(decoded.packet);
  const ConnectVerdict verdict = CheckConnect(c, fingerprint_, svr_->clientCerts);
  if (verdict.badProtocol) {
    log().Debug(
        "The connection request is rejected as the protocol and version are not supported. "
        "Protocol name: %s "
        "version %d",
        c.protocol_name, c.protocol_level);
  }
  log().Debug("Checking if fingerprint %s is valid for clientID %s", fingerprint_, c.client_id);

  if (verdict.code != mqttcodec::ConnackCode::kAccepted) {
    submit(mqttcodec::Connack{false, verdict.code});
    log().Debug("Connection refused for %v: %v", remote_, ConnectionRefusedText(verdict.code));
    wake(kResume | kEndReader);
    return;
  }

  // Everything one accepted CONNECT registers (client table, device table,
  // connections table) changes under the client table's lock, so that two
  // CONNECTs with one identifier can never leave a table pointing at the
  // connection that lost.
  clientid_ = std::string(c.client_id);
  addr_ = remote_;
  auto self = shared_from_this();
  log().Debug("New MQTT client is connected from %v as %v (c%v, k%v).", addr_, clientid_,
              c.clean_session ? 1 : 0, c.keep_alive);
  ClientTable::Get().Add(self, [this, self] {
    devicemanager::AddDevice(clientid_, kProtocol, std::make_shared<terminationWatcher>(self));
    // The CONNACK is queued once the device can be reached, so a router
    // message sent when it arrives is not lost, and before any delivery can
    // queue a PUBLISH, which needs the connections table's lock.
    svr_->conns.add(clientid_, self, [this] {
      submit(mqttcodec::Connack{false, mqttcodec::ConnackCode::kAccepted});
    });
    connectAccepted_.store(true, std::memory_order_release);
    wake(kResume);
  });
}

void incomingConn::forwardPublishes(std::vector<mqttcodec::Frame> frames) {
  for (const auto& frame : frames) {
    auto decoded = mqttcodec::DecodeBody(frame.header, frame.body);
    if (decoded.error) {
      log().Error("MQTT message decoding error: unable to decode received MQTT message. %s",
                  decoded.error.text);
      wake(kResume | kEndReader);
      return;
    }
    const auto& p = std::get<mqttcodec::Publish>(decoded.packet);
    (void)msgtranslator::SendMessageToIPC(clientid_, p.topic, p.payload);
  }
  wake(kResume);
}

void incomingConn::readerExit() {
  log().Debug("incomingConn reader exit %v", addr_);
  ClientTable::Get().Del(this);
  log().Debug("incomingConn reader after del %v", addr_);
  svr_->conns.removeConnection(clientid_, this);
  {
    std::lock_guard lock(jobsMu_);
    jobsClosed_ = true;
  }
  log().Debug("incomingConn reader after jobs close %v", addr_);
  wake(kJobs);
}

}  // namespace linkwarden::mqtt
