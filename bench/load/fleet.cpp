/*
 * Drives many MQTT-over-TLS client connections for load tests. Fleet owns the shared TLS context
 * and a set of Loop threads, and Add hands each plan round-robin to one loop. That loop moves it
 * onto its epoll thread and starts at most inProgressPerThread connections at a time. Each Conn
 * goes through TCP connect, TLS handshake, CONNECT/CONNACK and an optional SUBSCRIBE/SUBACK. Once
 * ready, publishers write batches of stamped PUBLISH packets paced by rate or count, and received
 * PUBLISHes feed arrival and latency records. The main thread steers every loop only through the
 * atomic phase (idle, run, stop, close) and reads counters that the loop threads update.
 */
#include "bench/load/fleet.h"

#include "commons/ssl/errors.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>

#include "bench/load/stamp.h"
#include "libs/mqttcodec/mqttcodec.h"

namespace benchload {
namespace {

// Due divides this by an estimated packet size to cap how many publishes one batch, and so one
// SSL_write, holds.
constexpr size_t kBatchBytes = 16 * 1024;  // one TLS record of publishes at a time
// Both the size of each loop's shared read buffer and the most one SSL_read asks for.
constexpr size_t kReadChunk = 64 * 1024;

// compare_exchange_weak reloads cur when it fails, so the loop ends either once v is stored or
// once another thread has stored something no larger than v.
void AtomicMin(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v < cur && !a.compare_exchange_weak(cur, v)) {
  }
}
void AtomicMax(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load(std::memory_order_relaxed);
  while (v > cur && !a.compare_exchange_weak(cur, v)) {
  }
}

}  // namespace

// One client connection; its loop's thread only, after Add.
class Conn {
 public:
  // A connection moves forward through these states in order, and any of them can jump to kClosed
  // on failure or close. kReady and kClosed count as settled.
  enum class State { kNew, kTcp, kTls, kConnack, kSuback, kReady, kClosed };

  Conn(Fleet& fleet, Loop& loop, ConnPlan plan)
      : fleet_(fleet),
        loop_(loop),
        plan_(std::move(plan)),
        decoder_([](const mqttcodec::FixedHeader&) {
          // Admits every packet up to the protocol's largest remaining length, so incoming size is
          // never refused by admission.
          return mqttcodec::Admission::AcceptUpTo(mqttcodec::kMaxRemainingLength);
        }) {}
  // Runs when the loop clears conns_, releasing the SSL object and socket of connections that are
  // still open.
  ~Conn() { Teardown(); }

  void Start(int sourceIndex);
  void OnEvents(uint32_t events);
  void Pump();
  void CloseGracefully();
  bool publisher() const { return plan_.publish != PublishKind::kNone; }
  bool settled() const { return state_ == State::kReady || state_ == State::kClosed; }
  State state() const { return state_; }
  uint32_t index() const { return plan_.index; }
  uint64_t sent() const { return sent_.load(std::memory_order_relaxed); }

 private:
  void Fail(const std::string& why);
  void Teardown();
  void Handshake();
  void ReadSome();
  void OnPacket();
  bool Flush();  // false: blocked or failed
  void Queue(const mqttcodec::Packet& p);
  size_t Due();
  void BuildBatch(size_t n);
  void BecomeReady();
  void FinishPublishing();

  Fleet& fleet_;
  Loop& loop_;
  ConnPlan plan_;
  State state_ = State::kNew;
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  mqttcodec::StreamDecoder decoder_;
  std::string out_;
  size_t batchCount_ = 0;  // publishes in out_
  std::string header_;     // the PUBLISH header of kOwn messages, encoded once
  uint64_t seq_ = 0;       // next message to build
  // Atomic because Fleet::Sent reads it from the main thread while the loop thread adds to it in
  // Flush.
  std::atomic<uint64_t> sent_{0};
  uint64_t startNs_ = 0;  // when publishing began (pacing)
  // Set on the first Pump in the run phase, which is when startNs_ is taken.
  bool publishing_ = false;
  // Makes the fleet's publishing_ count drop once per publisher, whichever of Fail or Pump gets
  // there first.
  bool doneSending_ = false;
};

// One epoll thread and the connections it owns.
class Loop {
 public:
  Loop(Fleet& fleet, int id) : fleet_(fleet), id_(id) {
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    // The thread starts at once and reads epfd_, so the epoll instance is created before the
    // thread is launched.
    thread_ = std::thread([this] { Run(); });
  }
  ~Loop() {
    // The thread is joined before conns_ is cleared, and conns_ before epfd_ is closed, because
    // each Conn's Teardown calls Unwatch on epfd_.
    quit_.store(true);
    if (thread_.joinable()) thread_.join();
    conns_.clear();
    if (epfd_ >= 0) ::close(epfd_);
  }

  // Main thread: hand a connection to the loop; it starts when a slot frees.
  Conn* Add(ConnPlan plan) {
    auto c = std::make_unique<Conn>(fleet_, *this, std::move(plan));
    Conn* raw = c.get();
    // The returned pointer stays valid after the unique_ptr moves on into conns_, because the Conn
    // object itself never moves.
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(c));
    return raw;
  }

  void Watch(int fd, Conn* c) {
    epoll_event ev{};
    // With edge triggering, each readiness change is reported once. That is why ReadSome reads
    // until WANT_READ and Pump writes until blocked. EPOLLOUT also signals that a non-blocking
    // connect has finished.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = c;
    epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev);
  }
  void Unwatch(int fd) { epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr); }
  // Frees one of the loop's in-progress slots, which StartPending fills on the next pass.
  void HandshakeEnded() { --inProgress_; }

  // What the connections of this loop received; guarded by mu_ (the main
  // thread takes them).
  void Record(uint64_t latencyNs, uint64_t arrival, bool measure, bool record) {
    std::lock_guard lock(mu_);
    if (measure) latencies_.push_back(latencyNs);
    if (record) arrivals_.push_back(arrival);
  }
  std::vector<uint64_t> TakeLatencies() {
    std::lock_guard lock(mu_);
    return std::move(latencies_);
  }
  std::vector<uint64_t> TakeArrivals() {
    std::lock_guard lock(mu_);
    return std::move(arrivals_);
  }
  // Counts PUBLISH packets decoded on this loop; atomic because Fleet::Received sums it from the
  // main thread.
  std::atomic<uint64_t> received{0};
  char* readBuffer() { return readBuffer_.get(); }

 private:
  void Run() {
    epoll_event events[512];
    int lastPhase = Fleet::kIdle;
    while (!quit_.load(std::memory_order_relaxed)) {
      // The phase is read once per pass, so starting publishers and closing act on a single
      // consistent value.
      const int phase = fleet_.phase_.load();
      // A 1 ms timeout keeps Pump running often enough to pace rate-limited publishers. Without
      // publishers, 20 ms only bounds how late new connections start and how late phase changes
      // are noticed.
      const int n = epoll_wait(epfd_, events, 512, publishers_.empty() ? 20 : 1);
      for (int i = 0; i < n; ++i)
        static_cast<Conn*>(events[i].data.ptr)->OnEvents(events[i].events);
      StartPending();
      // Connections are closed only on the transition into kClose, so DISCONNECT is sent once per
      // connection.
      if (phase == Fleet::kClose && lastPhase != Fleet::kClose) {
        for (auto& c : conns_) c->CloseGracefully();
      }
      if (phase == Fleet::kRun || phase == Fleet::kStop) {
        for (Conn* c : publishers_) c->Pump();
      }
      lastPhase = phase;
    }
  }

  // First moves every handed-over connection into loop ownership under the lock, then starts as
  // many as free slots allow, outside the lock.
  void StartPending() {
    {
      std::lock_guard lock(mu_);
      while (!incoming_.empty()) {
        if (incoming_.front()->publisher()) publishers_.push_back(incoming_.front().get());
        pending_.push_back(incoming_.front().get());
        conns_.push_back(std::move(incoming_.front()));
        incoming_.pop_front();
      }
    }
    while (!pending_.empty() && inProgress_ < fleet_.options_.inProgressPerThread) {
      Conn* c = pending_.front();
      pending_.pop_front();
      ++inProgress_;
      // started_ times the number of loops plus id_ gives each connection in the fleet its own
      // source index. With 4 loops, loop 1 starts 1, 5, 9 and so on.
      c->Start(static_cast<int>(started_++ * static_cast<uint64_t>(fleet_.loops_.size()) + id_));
    }
  }

  Fleet& fleet_;
  const int id_;
  int epfd_ = -1;
  std::atomic<bool> quit_{false};
  std::thread thread_;
  std::mutex mu_;
  std::deque<std::unique_ptr<Conn>> incoming_;  // guarded by mu_
  std::vector<uint64_t> latencies_;             // guarded by mu_
  std::vector<uint64_t> arrivals_;              // guarded by mu_
  // Loop thread only.
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<Conn*> publishers_;
  std::deque<Conn*> pending_;
  int inProgress_ = 0;
  uint64_t started_ = 0;
  std::unique_ptr<char[]> readBuffer_{new char[kReadChunk]};
};

// ---- Conn --------------------------------------------------------------------

void Conn::Start(int sourceIndex) {
  const FleetOptions& o = fleet_.options_;
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Only publishers get the smaller send buffer; receivers keep the system default.
  if (publisher() && o.sendBuffer > 0) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &o.sendBuffer, sizeof o.sendBuffer);
  }
  if (o.sources > 1) {
    // The port is picked at connect(), per destination, not at bind().
    setsockopt(fd_, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(sourceIndex % o.sources));
    if (bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      return Fail(std::string("bind: ") + std::strerror(errno));
    }
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(o.port));
  inet_pton(AF_INET, o.host.c_str(), &dst.sin_addr);
  // In kTcp, OnEvents checks SO_ERROR and waits for EPOLLOUT, which is how completion of the
  // non-blocking connect is detected.
  state_ = State::kTcp;
  // EINPROGRESS is the normal result of a non-blocking connect; the outcome arrives later as an
  // epoll event.
  if (connect(fd_, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    return Fail(std::string("connect: ") + std::strerror(errno));
  }
  loop_.Watch(fd_, this);
}

void Conn::Fail(const std::string& why) {
  // Any state before kReady, including kNew when socket or bind fails, counts as a failed
  // handshake and frees the loop slot. A ready connection lost outside the close phase counts as
  // dropped. Only the first error text is kept.
  const bool handshaking = state_ != State::kReady && state_ != State::kClosed;
  if (handshaking) {
    loop_.HandshakeEnded();
    ++fleet_.failed_;
    std::lock_guard lock(fleet_.errMu_);
    if (fleet_.firstError_.empty()) fleet_.firstError_ = plan_.clientId + ": " + why;
  } else if (state_ == State::kReady && fleet_.phase_.load() != Fleet::kClose) {
    ++fleet_.dropped_;
    std::lock_guard lock(fleet_.errMu_);
    if (fleet_.firstError_.empty()) fleet_.firstError_ = plan_.clientId + " dropped: " + why;
  }
  // A failed publisher is marked finished so that WaitPublished and StopSending do not wait for
  // it.
  if (publisher() && !doneSending_) FinishPublishing();
  state_ = State::kClosed;
  Teardown();
}

void Conn::Teardown() {
  // Pointers are reset, so a second call, such as the destructor after Fail, does nothing. The
  // descriptor is unwatched before it is closed.
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  if (fd_ >= 0) {
    loop_.Unwatch(fd_);
    ::close(fd_);
  }
  fd_ = -1;
}

void Conn::OnEvents(uint32_t events) {
  if (state_ == State::kClosed) return;
  if (state_ == State::kTcp) {
    int err = 0;
    socklen_t len = sizeof err;
    // A non-blocking connect's failure is read from SO_ERROR. Without EPOLLOUT the connect has not
    // finished and the next event is awaited.
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return Fail(std::string("connect: ") + std::strerror(err));
    if (!(events & EPOLLOUT)) return;
    ssl_ = SSL_new(fleet_.ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_connect_state(ssl_);
    // Falls through to Handshake in the same call, since an edge-triggered EPOLLOUT will not be
    // reported again.
    state_ = State::kTls;
  }
  if (state_ == State::kTls) return Handshake();
  ReadSome();
  // Every later event reads all available data and then Pumps, because EPOLLOUT is also what
  // resumes a write that was blocked.
  if (state_ != State::kClosed) Pump();
}

void Conn::Handshake() {
  ERR_clear_error();
  const int rc = SSL_connect(ssl_);
  if (rc != 1) {
    const int err = SSL_get_error(ssl_, rc);
    // The handshake is only waiting for the socket; the next event calls Handshake again.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    const std::string ssl = commons::ssl::TakeErrors();
    // When OpenSSL queued no error text, errno is reported instead.
    return Fail("TLS handshake: " + (ssl.empty() ? std::string(std::strerror(errno)) : ssl));
  }
  state_ = State::kConnack;
  mqttcodec::Connect c;
  // Level 4 with keep-alive 0 asks for MQTT 3.1.1 with no keep-alive timer, so idle connections
  // never need PINGREQ.
  c.protocol_level = 4;
  c.clean_session = true;
  c.keep_alive = 0;
  c.client_id = plan_.clientId;
  Queue(c);
  Flush();
  // Reads right away because the CONNACK, or data left after the handshake, may already be
  // available, and edge triggering would not report it again.
  ReadSome();
}

void Conn::Queue(const mqttcodec::Packet& p) {
  (void)mqttcodec::Encode(p, out_);
}

bool Conn::Flush() {
  if (out_.empty()) return true;
  ERR_clear_error();
  // Without partial-write mode, a positive result means the whole of out_ was written. On
  // WANT_WRITE, out_ is kept unchanged for the retry.
  const int n = SSL_write(ssl_, out_.data(), static_cast<int>(out_.size()));
  if (n > 0) {
    out_.clear();
    if (batchCount_ > 0) {
      // Publishes count as sent only once the batch holding them has been written.
      sent_.fetch_add(batchCount_, std::memory_order_relaxed);
      batchCount_ = 0;
    }
    return true;
  }
  const int err = SSL_get_error(ssl_, n);
  if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return false;
  Fail("write: " + commons::ssl::TakeErrors());
  return false;
}

void Conn::ReadSome() {
  // The read buffer is shared by all connections of the loop. Each chunk is fed to the decoder
  // completely before the next SSL_read overwrites it.
  char* buf = loop_.readBuffer();
  while (state_ != State::kClosed) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, static_cast<int>(kReadChunk));
    if (n <= 0) {
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
      // A TLS close alert, or EOF with no queued OpenSSL error, is treated as the server closing.
      if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0)) {
        return Fail("closed by the server");
      }
      return Fail("read: " + commons::ssl::TakeErrors());
    }
    mqttcodec::Bytes input(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
    // Feeding stops as soon as OnPacket or an error closes the connection, leaving the rest of the
    // chunk unread.
    while (!input.empty() && state_ != State::kClosed) {
      const auto step = decoder_.Feed(input);
      input = input.subspan(step.consumed);
      if (step.status == mqttcodec::StreamDecoder::Status::kPacket) OnPacket();
      if (step.status == mqttcodec::StreamDecoder::Status::kError) {
        return Fail("bad packet: " + decoder_.error().text);
      }
    }
  }
}

void Conn::OnPacket() {
  using mqttcodec::PacketType;
  const PacketType type = decoder_.header().type;
  if (type == PacketType::kPublish) {
    // Arrival time is taken before decoding. A PUBLISH that fails to decode is skipped without
    // counting or closing.
    const uint64_t now = MonotonicNs();
    auto d = decoder_.Decode();
    if (d.error) return;
    const auto& p = std::get<mqttcodec::Publish>(d.packet);
    loop_.received.fetch_add(1, std::memory_order_relaxed);
    AtomicMin(fleet_.firstArrival_, now);
    AtomicMax(fleet_.lastArrival_, now);
    const bool measure = fleet_.measuring_.load(std::memory_order_relaxed);
    const bool record = fleet_.recording_.load(std::memory_order_relaxed);
    if (measure || record) {
      if (auto s = ReadStamp(mqttcodec::AsText(p.payload))) {
        // Latency is floored at 0 when the stamp is later than now. The arrival key packs device
        // and seq: device 3, seq 7 gives 3 << 32 | 7.
        loop_.Record(now - std::min(now, s->sentNs), uint64_t{s->device} << 32 | s->seq, measure,
                     record);
      }
    }
    return;
  }
  // A CONNACK counts only while one is awaited. Accepted, it either makes the connection ready or
  // sends one QoS 0 SUBSCRIBE with packet id 1.
  if (type == PacketType::kConnack && state_ == State::kConnack) {
    auto d = decoder_.Decode();
    if (d.error) return Fail("bad CONNACK: " + d.error.text);
    const auto code = std::get<mqttcodec::Connack>(d.packet).return_code;
    if (code != mqttcodec::ConnackCode::kAccepted) {
      return Fail("CONNACK return code " + std::to_string(static_cast<int>(code)));
    }
    if (plan_.subscribe.empty()) return BecomeReady();
    state_ = State::kSuback;
    mqttcodec::Subscribe s;
    s.packet_id = 1;
    s.topics.push_back({plan_.subscribe, 0});
    Queue(s);
    Flush();
    return;
  }
  // Any SUBACK in kSuback makes the connection ready; its return codes are not looked at.
  if (type == PacketType::kSuback && state_ == State::kSuback) return BecomeReady();
}

void Conn::BecomeReady() {
  state_ = State::kReady;
  // Frees the handshake slot and records the latest ready time, which ConnectReport.seconds is
  // measured up to.
  loop_.HandshakeEnded();
  ++fleet_.ready_;
  AtomicMax(fleet_.lastReadyNs_, MonotonicNs());
  if (plan_.publish == PublishKind::kOwn) {
    // Every message of this connection has the same topic and size: its
    // header is encoded once (the stand-in payload only sets the length).
    const std::string stand(std::max(plan_.payloadSize, kStampSize), '.');
    mqttcodec::Publish p;
    p.topic = plan_.topic;
    p.payload = mqttcodec::AsBytes(stand);
    (void)mqttcodec::EncodePublishHeader(p, header_);
  }
}

void Conn::FinishPublishing() {
  doneSending_ = true;
  --fleet_.publishing_;
}

size_t Conn::Due() {
  const size_t size = std::max(plan_.payloadSize, kStampSize);
  // Fits about kBatchBytes per batch. With a 100-byte payload no smaller than kStampSize and a
  // 17-byte topic, 16384 / 125 = 131 messages.
  size_t room = std::max<size_t>(1, kBatchBytes / (size + plan_.topic.size() + 8));
  if (plan_.count > 0) room = std::min<uint64_t>(room, plan_.count - seq_);
  if (plan_.rate <= 0) return room;
  const double elapsed = static_cast<double>(MonotonicNs() - startNs_) / 1e9;
  // The +1 makes one message due at time 0. At rate 1000 and 0.5 s elapsed, 501 are due in all,
  // minus those already built.
  const auto due = static_cast<uint64_t>(std::floor(plan_.rate * elapsed)) + 1;
  // Returns 0 when ahead of schedule, so Pump stops until the loop's next pass.
  return due > seq_ ? std::min<uint64_t>(room, due - seq_) : 0;
}

void Conn::BuildBatch(size_t n) {
  const size_t size = std::max(plan_.payloadSize, kStampSize);
  // Every message of a batch carries the same send time.
  const uint64_t now = MonotonicNs();
  for (size_t i = 0; i < n; ++i, ++seq_) {
    Stamp s{plan_.index, static_cast<uint32_t>(seq_), now};
    if (plan_.publish == PublishKind::kOwn) {
      out_ += header_;
    } else {
      const auto& ids = *plan_.targetIds;
      // Round-robin message 10 over 4 targets goes to device 2 with seq 2. The header is encoded
      // per message because the topic changes.
      s.device = static_cast<uint32_t>(seq_ % ids.size());
      s.seq = static_cast<uint32_t>(seq_ / ids.size());
      const std::string topic = plan_.topicPrefix + ids[s.device];
      mqttcodec::Publish p;
      p.topic = topic;
      const std::string stand(size, '.');
      p.payload = mqttcodec::AsBytes(stand);
      (void)mqttcodec::EncodePublishHeader(p, out_);
    }
    const size_t at = out_.size();
    out_.resize(at + size);
    WriteStamp(s, out_.data() + at, size);
  }
  // Only called with out_ empty, after a successful Flush, so the count matches exactly what out_
  // holds.
  batchCount_ = n;
}

void Conn::Pump() {
  // Connections that are not publishing only flush what is queued, such as a SUBSCRIBE that was
  // blocked earlier.
  if (state_ != State::kReady || !publisher() || doneSending_) {
    if (state_ == State::kReady) Flush();
    return;
  }
  const int phase = fleet_.phase_.load(std::memory_order_relaxed);
  if (!publishing_ && phase == Fleet::kRun) {
    publishing_ = true;
    startNs_ = MonotonicNs();
  }
  for (;;) {
    if (!Flush()) return;
    const bool countDone = plan_.count > 0 && seq_ >= plan_.count;
    // Outside the run phase, or once the count is reached, the publisher finishes. Before Run has
    // ever been called (kIdle and not started) it just returns.
    if (phase != Fleet::kRun || countDone) {
      if (publishing_ || phase != Fleet::kIdle) FinishPublishing();
      return;
    }
    const size_t n = Due();
    // Due returns 0 when the pace is ahead or the count is used up.
    if (n == 0) return;
    BuildBatch(n);
  }
}

void Conn::CloseGracefully() {
  if (state_ == State::kClosed) return;
  if (state_ == State::kReady) {
    // Any batch not yet written is discarded without being counted, then DISCONNECT and a TLS
    // close notify are sent without waiting for replies.
    out_.clear();
    batchCount_ = 0;
    Queue(mqttcodec::Disconnect{});
    Flush();
    if (ssl_) SSL_shutdown(ssl_);
  } else {
    // Connections still handshaking count as failed and free their slot.
    loop_.HandshakeEnded();
    ++fleet_.failed_;
  }
  state_ = State::kClosed;
  Teardown();
}

// ---- Fleet --------------------------------------------------------------------

Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
  ctx_ = SSL_CTX_new(TLS_client_method());
  // Both servers are measured with the same client settings: TLS 1.2, the
  // client's default suites, no certificate check of the server.
  SSL_CTX_set_max_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  // Frees idle read and write buffers of each connection, keeping memory low with many idle
  // connections.
  SSL_CTX_set_mode(ctx_, SSL_MODE_RELEASE_BUFFERS);
  if (!options_.cert.empty()) {
    // A client certificate and key are loaded only when a certificate is given; their load results
    // are not checked.
    SSL_CTX_use_certificate_chain_file(ctx_, options_.cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, options_.key.c_str(), SSL_FILETYPE_PEM);
  }
  // At least one loop is created, even with threads 0.
  for (int i = 0; i < std::max(1, options_.threads); ++i) {
    loops_.push_back(std::make_unique<Loop>(*this, i));
  }
}

Fleet::~Fleet() {
  // Loops and their connections are destroyed before the context is freed, since each SSL object
  // was made from it.
  Close();
  SSL_CTX_free(ctx_);
}

void Fleet::Add(ConnPlan plan) {
  // Publishers count as unfinished from Add on, so WaitPublished also waits for ones that have not
  // connected yet.
  if (plan.publish != PublishKind::kNone) ++publishing_;
  // Loops are chosen round-robin. The loop starts connecting on its own as soon as a slot is free,
  // and Connect only waits.
  all_.push_back(loops_[nextLoop_++ % loops_.size()]->Add(std::move(plan)));
}

ConnectReport Fleet::Connect(std::chrono::milliseconds timeout) {
  const uint64_t want = all_.size() - connected_;
  const uint64_t base = ready_.load() + failed_.load();
  const uint64_t start = MonotonicNs();
  const uint64_t deadline = start + static_cast<uint64_t>(timeout.count()) * 1000000ull;
  const uint64_t readyBefore = ready_.load();
  const uint64_t failedBefore = failed_.load();
  // Waits until the ready and failed counters together have grown by the number added since the
  // last call, or until the deadline.
  while (ready_.load() + failed_.load() - base < want && MonotonicNs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  connected_ = all_.size();
  ConnectReport r;
  r.connected = ready_.load() - readyBefore;
  // Connections still pending at the deadline are counted as failed too.
  r.failed = want - r.connected;
  (void)failedBefore;
  // Measured from the start of this call, and 0 when nothing became ready after it.
  r.seconds = static_cast<double>(std::max(lastReadyNs_.load(), start) - start) / 1e9;
  std::lock_guard lock(errMu_);
  r.firstError = firstError_;
  return r;
}

void Fleet::Run() {
  phase_.store(kRun);
}

bool Fleet::StopSending(std::chrono::milliseconds timeout) {
  phase_.store(kStop);
  return WaitPublished(timeout);
}

bool Fleet::WaitPublished(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (publishing_.load() > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs once. The 100 ms sleep lets each loop, which waits at most 20 ms per pass, see kClose and
// send DISCONNECT before clearing loops_ joins the threads.
void Fleet::Close() {
  if (closed_) return;
  closed_ = true;
  phase_.store(kClose);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  loops_.clear();
}

uint64_t Fleet::Sent() const {
  uint64_t n = 0;
  // all_ points into connections owned by the loops, so this reads them only while loops_ still
  // holds them.
  for (const Conn* c : all_) n += c->sent();
  return n;
}

std::vector<uint32_t> Fleet::SentPerIndex(size_t indexes) const {
  std::vector<uint32_t> out(indexes, 0);
  for (const Conn* c : all_) {
    // Indexes outside the requested range are skipped, and each sum is truncated to 32 bits.
    if (c->publisher() && c->index() < indexes) out[c->index()] += static_cast<uint32_t>(c->sent());
  }
  return out;
}

uint64_t Fleet::Received() const {
  uint64_t n = 0;
  for (const auto& l : loops_) n += l->received.load(std::memory_order_relaxed);
  return n;
}

std::vector<uint64_t> Fleet::TakeLatencies() {
  std::vector<uint64_t> out;
  for (auto& l : loops_) {
    // The loop's vector is moved out, so each call returns only what arrived since the previous
    // take.
    auto part = l->TakeLatencies();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::vector<uint64_t> Fleet::TakeArrivals() {
  std::vector<uint64_t> out;
  for (auto& l : loops_) {
    auto part = l->TakeArrivals();
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace benchload
