#include "functions/linkwarden/mqtt/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <thread>

#include "commons/files/limits.h"
#include "commons/retry/retry.h"
#include "commons/sync/mutex.h"
#include "commons/text/format.h"
#include "functions/linkwarden/config/config.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/mqtt/conn.h"
#include "functions/linkwarden/mqtt/loop.h"
#include "functions/linkwarden/mqtt/sparse_line.h"

namespace linkwarden::mqtt {
namespace {

using commons::text::Format;
using namespace std::chrono_literals;

constexpr size_t kAcceptStack = 128 * 1024;

std::string PeerText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return Format("%s:%d", host, port);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return Format("%s:%d", host, ntohs(in6->sin6_port));
  }
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  return Format("[%s]:%d", host, ntohs(in6->sin6_port));
}

// What strangers are counted by: an IPv4 address, or the first 64 bits of
// an IPv6 one (one host may hold a whole /64).
std::string SourceText(const sockaddr_storage& sa) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, host, sizeof host);
    return host;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
  if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
    inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], host, sizeof host);
    return host;
  }
  in6_addr prefix{};
  std::memcpy(prefix.s6_addr, in6->sin6_addr.s6_addr, 8);
  inet_ntop(AF_INET6, &prefix, host, sizeof host);
  return std::string(host) + "/64";
}

// A blocking TCP listener whose connections are served with one TLS context.
class tlsListener final : public Listener {
 public:
  tlsListener(Fd fd, SslCtxPtr ctx, int64_t port)
      : fd_(std::move(fd)), ctx_(std::move(ctx)), port_(port) {}
  ~tlsListener() override { (void)Close(); }

  AcceptResult Accept() override EXCLUDES(mu_) {
    {
      commons::sync::MutexLock lock(mu_);
      if (closed_) return {{}, commons::errors::New("use of closed network connection"), 0};
      ++inAccept_;
    }
    sockaddr_storage sa{};
    socklen_t len = sizeof sa;
    Fd fd(
        ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC));
    const int err = errno;
    bool closed;
    {
      commons::sync::MutexLock lock(mu_);
      --inAccept_;
      closed = closed_;
    }
    cv_.notify_all();
    if (fd) return {{std::move(fd), ctx_, PeerText(sa), SourceText(sa)}, {}, 0};
    if (closed) return {{}, commons::errors::New("use of closed network connection"), 0};
    return {{}, commons::text::Errorf("accept tcp [::]:%d: %s", port_, std::strerror(err)), err};
  }

  bool Pending(std::chrono::milliseconds wait) override EXCLUDES(mu_) {
    {
      commons::sync::MutexLock lock(mu_);
      if (closed_) return false;
      ++inAccept_;
    }
    pollfd p{fd_.get(), POLLIN, 0};
    const bool ready = ::poll(&p, 1, static_cast<int>(wait.count())) == 1 && (p.revents & POLLIN);
    bool closed;
    {
      commons::sync::MutexLock lock(mu_);
      --inAccept_;
      closed = closed_;
    }
    cv_.notify_all();
    return ready && !closed;
  }

  std::string Addr() const override { return Format("[::]:%d", port_); }

  // Wakes a waiting Accept and closes the socket once no Accept uses it, so
  // the port can be bound again at once and the descriptor is never reused
  // under a running Accept.
  commons::errors::Error Close() override EXCLUDES(mu_) {
    {
      commons::sync::MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
    }
    ::shutdown(fd_.get(), SHUT_RDWR);
    commons::sync::MutexLock lock(mu_);
    lock.Wait(cv_, [&]() REQUIRES(mu_) { return inAccept_ == 0; });
    fd_.reset();
    return {};
  }

  bool Closed() const override EXCLUDES(mu_) {
    commons::sync::MutexLock lock(mu_);
    return closed_;
  }

 private:
  // Accept and Pending use it without the lock; Close closes it once
  // neither does.
  Fd fd_;
  const SslCtxPtr ctx_;
  const int64_t port_;
  mutable commons::sync::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  int inAccept_ GUARDED_BY(mu_) = 0;  // Accept and Pending calls under way
};

// Listens on every local address, IPv6 and IPv4 alike.
commons::errors::Result<Fd> OpenTcpListener(int64_t port) {
  if (port < 0 || port > 65535)
    return {Fd(), commons::text::Errorf("listen tcp: address %d: invalid port", port)};
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const bool v6 = static_cast<bool>(fd);
  if (!v6) fd = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd)
    return {Fd(), commons::text::Errorf("listen tcp :%d: socket: %s", port, std::strerror(errno))};
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_addr = in6addr_any;
    sa.sin6_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    const int err = errno;
    return {Fd(), commons::text::Errorf("listen tcp :%d: %s: %s", port, rc != 0 ? "bind" : "listen",
                                        std::strerror(err))};
  }
  return {std::move(fd), {}};
}

bool IsTransientAcceptError(int err) {
  switch (err) {
    case ECONNABORTED:
    case EINTR:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

bool IsResourceExhaustion(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The one delivery task. A routed message is delivered by the thread that
// queued it when no delivery is under way: no thread is woken for it, and a
// reload cannot leave a second reader of the queue behind, which would let
// one device's messages overtake each other.
struct Delivery {
  std::atomic<bool> running{false};
  commons::sync::Mutex mu;
  std::weak_ptr<Server> server GUARDED_BY(mu);  // the last one started
};

Delivery& delivery() {
  static auto* d = new Delivery;
  return *d;
}

}  // namespace

constinit logrelay::PackageLogger log{+[] { return config::LoggerName(); }};

msgtranslator::DeviceMessageQueue& deviceMessages() {
  static auto* queue = new msgtranslator::DeviceMessageQueue(100);
  return *queue;
}

void Init() {
  log.Take();
  (void)msgtranslator::RegisterProtocol(kProtocol, deviceMessages(), deliverWaiting);
}

commons::errors::Result<std::shared_ptr<Listener>> CreateListener() {
  auto ctx =
      NewServerContext(config::ServerCertPath(), config::ServerKeyPath(), config::ProtocolName());
  if (ctx.err) return {nullptr, ctx.err};
  const int64_t port = config::MqttPort();
  std::shared_ptr<Listener> listener;
  auto err = commons::retry::Retry(
      "Listen on the configured port", std::chrono::seconds(1), 1.0, 2.0, 5.0, 5,
      std::chrono::seconds(30), true, [&]() -> commons::errors::Error {
        auto fd = OpenTcpListener(port);
        if (fd.err) return fd.err;
        listener = std::make_shared<tlsListener>(std::move(fd.value), ctx.value, port);
        return {};
      });
  if (err) {
    log().Error("MQTT server start error: unable to create a listener");
    return {nullptr, err};
  }
  return {listener, {}};
}

bool connections::ById::operator()(const std::shared_ptr<incomingConn>& a,
                                   const std::shared_ptr<incomingConn>& b) const {
  return a->clientid() < b->clientid();
}
bool connections::ById::operator()(const std::shared_ptr<incomingConn>& a,
                                   const std::string& b) const {
  return a->clientid() < b;
}
bool connections::ById::operator()(const std::string& a,
                                   const std::shared_ptr<incomingConn>& b) const {
  return a < b->clientid();
}

void connections::add(std::shared_ptr<incomingConn> conn,
                      const std::function<void()>& whileLocked) {
  commons::sync::WriterLock lock(mu_);
  // String() formats: pay for it only when debug output is on.
  if (logging::record::DebugEnabled())
    log().Debug("added the new connection to connections %s %v", conn->String(), conn->addr());
  if (auto it = devices_.find(conn->clientid()); it != devices_.end()) devices_.erase(it);
  devices_.insert(std::move(conn));
  if (whileLocked) whileLocked();
}

std::shared_ptr<incomingConn> connections::getConnection(const std::string& clientId) const {
  auto it = devices_.find(clientId);
  if (it == devices_.end()) return nullptr;
  if (logging::record::DebugEnabled())
    log().Debug("got getConnection value %s %v", (*it)->String(), (*it)->addr());
  return *it;
}

void connections::removeConnection(const incomingConn* conn) {
  const std::string& clientId = conn->clientid();
  commons::sync::WriterLock lock(mu_);
  log().Debug("connections removeConnections called %v", conn->addr());
  auto it = devices_.find(clientId);
  if (it != devices_.end() && it->get() == conn) {
    log().Debug("connections delete deviceId %s %v", clientId, conn->addr());
    devices_.erase(it);
  }
}

bool connections::submitTo(const std::string& clientId, const mqttcodec::Packet& packet) const {
  commons::sync::ReaderLock lock(mu_);
  auto conn = getConnection(clientId);
  if (!conn) return false;
  conn->submit(packet);
  return true;
}

std::vector<std::string> connections::ids() const {
  commons::sync::ReaderLock lock(mu_);
  std::vector<std::string> out;
  out.reserve(devices_.size());
  for (const auto& conn : devices_) out.push_back(conn->clientid());
  return out;
}

namespace {

std::unordered_set<std::string> Listed(const ClientCerts& certs) {
  std::unordered_set<std::string> out;
  for (const auto& [thing, fingerprints] : certs)
    out.insert(fingerprints.begin(), fingerprints.end());
  return out;
}

}  // namespace

Server::Server(std::shared_ptr<Listener> listener, ClientCerts certs, size_t goneDeviceBytes,
               size_t goneAllBytes)
    : listener_(std::move(listener)),
      clientCerts_(std::move(certs)),
      listed_(Listed(clientCerts_)),
      budget_(commons::files::OpenFileLimit()),
      lanes_(
          budget_, [](Lane::Task task) { WorkerPool::Forwards().Submit(std::move(task)); },
          goneDeviceBytes, goneAllBytes) {}

void Server::Start() {
  auto self = shared_from_this();
  std::shared_ptr<Listener> listener;
  {
    commons::sync::MutexLock lock(mu_);
    listener = listener_;
  }
  StartThread(
      [self, listener] {
        logrelay::RelayThisThread();
        self->acceptLoop(listener);
      },
      kAcceptStack);
  {
    commons::sync::MutexLock lock(delivery().mu);
    delivery().server = self;
  }
  deliverWaiting();
}

void Server::acceptLoop(std::shared_ptr<Listener> listener) {
  auto backoff = 5ms;
  while (!stopping()) {
    // A place is taken before the accept, so that no other taker passes
    // the cap meanwhile; an accept that fails gives it back.
    std::optional<ConnectionBudget::Place> place = budget_.TryTake();
    if (!place) {
      waitForAPlace(*listener);
      continue;
    }
    AcceptResult r = listener->Accept();
    if (r.err) {
      if (stopping() || listener->Closed()) return;
      // A passing condition (an aborted handshake, an interrupted call, too
      // many open files for a moment) must not end accepting for good; while
      // it lasts, its line is written once and then at most every
      // SparseLine::kInterval.
      const bool transient = IsTransientAcceptError(r.errnum);
      if (const auto leftOut = transient ? acceptErrors_.Due() : std::optional<uint64_t>(0)) {
        log().Error(
            "Unexpected error: MQTT handler encountered an error in accepting connection. %s%s",
            r.err, SparseLine::LeftOut(*leftOut));
      }
      if (!transient) return;
      if (IsResourceExhaustion(r.errnum)) {
        // Out of descriptors: a stranger gives its own up for the connection
        // waiting, as when their cap is reached.
        const bool freed = (r.errnum == EMFILE || r.errnum == ENFILE) && IoLoop::ExpelAStranger();
        if (freed) {
          std::this_thread::sleep_for(1ms);
        } else {
          std::this_thread::sleep_for(backoff);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        }
      }
      continue;
    }
    backoff = 5ms;
    auto conn = std::make_shared<incomingConn>(
        shared_from_this(), std::move(r.conn.fd), std::move(r.conn.ctx), std::move(r.conn.remote),
        IoLoop::Next(), std::move(*place), std::move(r.conn.source));
    conn->start();
  }
}

// Every place is held: for a connection that waits to be accepted, a
// stranger that may make room gives its own up; else the connection waits
// in the backlog until a place is given back, and the line says why.
// Looked at again now and then, for a reload.
void Server::waitForAPlace(Listener& listener) {
  if (!listener.Pending(100ms) || stopping()) return;
  if (IoLoop::ExpelAStranger() && budget_.WaitForRoom(100ms)) return;
  if (budget_.WaitForRoom(0ms)) return;
  if (placesHeld_.Due()) {
    log().Warn(
        "All %d connection places are held (open-file limit %d): new connections wait to be "
        "accepted until one is given back",
        budget_.Places(), budget_.OpenFileLimit());
  }
  (void)budget_.WaitForRoom(100ms);
}

void deliverWaiting() {
  Delivery& d = delivery();
  auto& queue = deviceMessages();
  for (;;) {
    if (d.running.exchange(true, std::memory_order_acq_rel)) return;
    std::shared_ptr<Server> server;
    {
      commons::sync::MutexLock lock(d.mu);
      server = d.server.lock();
    }
    bool open = server && !server->stopping();
    while (open) {
      std::optional<msgtranslator::DeviceMessage> msg = queue.TryRecv();
      if (!msg) break;
      server->deliver(*msg);
      open = !server->stopping();
    }
    d.running.store(false, std::memory_order_release);
    // A message queued while this task was finishing found it running and
    // left the delivery to it.
    if (!open || queue.Size() == 0) return;
  }
}

void Server::deliver(const msgtranslator::DeviceMessage& msg) {
  // "+" and "#" belong to topic filters; a topic name holding one breaks the
  // protocol and a strict client drops the connection over it. Refused as
  // the codec refuses a subject no topic can carry.
  if (msg.Subject.find_first_of("+#") != std::string::npos) {
    log().Error("MQTT message encoding error: unable to encode MQTT message. %s",
                "topic in PUBLISH holds a wildcard");
    return;
  }
  mqttcodec::Publish p;
  p.qos = 0;
  p.retain = true;
  p.topic = msg.Subject;
  p.payload = mqttcodec::Bytes(msg.Payload.data(), msg.Payload.size());
  // Encoded by the connection, off the I/O thread; a subject no MQTT topic
  // can carry is dropped with the encoding error and the connection stays.
  (void)conns_.submitTo(msg.TargetDeviceId, p);
}

void Server::Reload() {
  log().Info("Reloading server");
  stop_.store(true);
  std::shared_ptr<Listener> old;
  {
    commons::sync::MutexLock lock(mu_);
    old = listener_;
  }
  // Closing waits for the accept task to leave Accept: not under the lock.
  if (old) (void)old->Close();
  for (const std::string& id : conns_.ids()) devicemanager::DisconnectAndRemoveDevice(id, kProtocol);
  auto listener = CreateListener();
  if (listener.err) {
    log().Error("MQTT server start error: Unable to create a new listener. %s", listener.err);
    done_.Raise();
    return;
  }
  {
    commons::sync::MutexLock lock(mu_);
    listener_ = std::move(listener.value);
  }
  stop_.store(false);
  Start();
}

}  // namespace linkwarden::mqtt
