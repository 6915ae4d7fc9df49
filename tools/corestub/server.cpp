/*
 * Serves an HTTP/1.1 version of the runtime's IPC and log endpoints from one or more epoll loop
 * threads. Each Loop owns a listening socket, an epoll set, an eventfd and its connections;
 * queues, waiters, records and counters are shared under mu_. Bytes go Run → OnReadable →
 * ServeBuffered → Handle (scripts and stalls) → Serve → a Handle* method → Send/Flush. A work GET
 * with no item parks its connection until MatchWaiters pairs it and the owning loop's Deliver
 * answers it; stalled requests are answered by Release and sent by the owning loop's Unstall.
 * Every recorded change calls Touch so that WaitUntil callers re-check.
 */
#include "tools/corestub/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "commons/http/message.h"

namespace corestub {
namespace {

// Serve cuts this prefix off the target to get the function, e.g. "/2016-11-01/functions/f/work"
// leaves "f/work", the work path of "f".
constexpr std::string_view kFunctionsPrefix = "/2016-11-01/functions/";
constexpr std::string_view kLogsPath = "/2016-11-01/skylantern/logs";
// The log-service client posts to its endpoint followed by the operation's
// path "/".
constexpr std::string_view kLogsPathSlash = "/2016-11-01/skylantern/logs/";
constexpr std::string_view kPutLogEventsTarget = "Logs_20140328.PutLogEvents";
constexpr std::string_view kLogsContentType = "application/x-uvq-json-1.1";
// Targets starting with this go to HandleControl before anything is counted, recorded, scripted or
// stalled.
constexpr std::string_view kControlPrefix = "/_stub/";
constexpr std::string_view kWorkSuffix = "/work";

bool IsLogsPath(std::string_view path) { return path == kLogsPath || path == kLogsPathSlash; }

// A long poll: its answer may have to wait on its connection's loop.
bool IsWorkGet(const Request& req) {
  return req.method == "GET" && req.target.starts_with(kFunctionsPrefix) &&
         req.target.ends_with(kWorkSuffix);
}

// Drops from the front until at most keep remain; keep 0 empties the deque.
template <class T>
void KeepLast(std::deque<T>& d, size_t keep) {
  while (d.size() > keep) d.pop_front();
}

// Reads errno, so it must run right after the failing call, before anything else can overwrite it.
commons::errors::Error SysError(const char* what) {
  return commons::errors::New(std::string(what) + ": " + std::strerror(errno));
}

// The clock that load tools stamp their payloads with, so that latencies can
// be taken across processes.
uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Whole seconds are scaled to nanoseconds and the fraction is added; uint64_t holds centuries of
  // nanoseconds.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace

// One client connection; its loop's thread only.
struct Server::Conn {
  Loop* loop = nullptr;
  int fd = -1;
  // Per-loop count of accepted connections, starting at 1; it tells this connection from a later
  // one that reuses the same fd.
  uint64_t serial = 0;
  // Bytes read but not yet consumed by a finished request; scanFrom is the parser's offset into
  // them, kept between reads.
  std::string in;
  size_t scanFrom = 0;
  // Response bytes not yet sent, and how many of them the socket already took; both are reset once
  // everything is sent.
  std::string out;
  size_t outOff = 0;
  // Whether EPOLLOUT is registered now, so UpdateInterest calls epoll_ctl only when this changes.
  bool wantWrite = false;
  // Set by Send for a closing response; ServeBuffered then parses nothing more, and Flush closes
  // once out is empty.
  bool closeAfterFlush = false;
  bool parked = false;  // a GET of a work path waits for an item
  bool stalled = false;  // a stall: nothing more is answered until it is released
  // The keep-alive of the parked or stalled request, kept because that request is gone when its
  // answer is finally sent.
  bool keepAliveParked = true;
  // The waiters_ key under which Close must remove this connection's Waiter.
  std::string parkedFunction;
};

// One event loop thread with its own listening socket.
struct Server::Loop {
  int listenFd = -1;
  int epollFd = -1;
  // An eventfd any thread writes through Wake so that this loop's epoll_wait returns and the loop
  // runs its end-of-round steps.
  int wakeFd = -1;
  std::thread thread;
  std::unordered_map<int, std::unique_ptr<Conn>> conns;  // loop thread only
  uint64_t accepted = 0;                                 // loop thread only
  // Filled by MatchWaiters on whatever thread runs it, emptied by this loop's Deliver.
  std::vector<Match> matched;                            // guarded by mu_
  std::vector<Released> released;                        // guarded by mu_
  // Lets Unstall skip taking mu_ on rounds when nothing was released.
  std::atomic<bool> anyReleased{false};                  // released is not empty
};

Server::Server(Options options) : options_(std::move(options)) {}

Server::~Server() {
  Stop();
}

// port_ is only known after Start has bound the first socket.
std::string Server::BaseUrl() const {
  return "http://" + options_.host + ":" + std::to_string(port_);
}

// Loops are set up one after another: the first binds options_.port (0 lets the kernel choose),
// later ones bind the port it got. On any failure Stop closes what was opened and the error is
// returned.
commons::errors::Error Server::Start() {
  // A thread count below 1 is treated as 1.
  const int threads = std::max(1, options_.threads);
  int port = options_.port;
  for (int i = 0; i < threads; ++i) {
    loops_.push_back(std::make_unique<Loop>());
    if (auto err = StartLoop(*loops_.back(), port)) {
      Stop();
      return err;
    }
    // Every further loop listens on the port the first one got.
    port = port_;
  }
  {
    std::lock_guard lock(mu_);
    running_ = true;
  }
  // Threads start only after every socket is bound, so a failed bind leaves no thread to join.
  for (auto& l : loops_) {
    Loop* raw = l.get();
    l->thread = std::thread([this, raw] { Run(*raw); });
  }
  return {};
}

commons::errors::Error Server::StartLoop(Loop& l, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, options_.host.c_str(), &addr.sin_addr) != 1) {
    return commons::errors::New("corestub: not an IPv4 address: " + options_.host);
  }
  l.listenFd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (l.listenFd < 0) return SysError("socket");
  int one = 1;
  // SO_REUSEADDR lets a restarted stub bind a port that still has connections in TIME_WAIT.
  setsockopt(l.listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With several threads every loop binds the same port, which needs SO_REUSEPORT; the kernel then
  // spreads new connections over the loops' sockets.
  if (options_.threads > 1) setsockopt(l.listenFd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(l.listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return SysError("bind");
  if (listen(l.listenFd, 1024) != 0) return SysError("listen");
  socklen_t len = sizeof addr;
  // With port 0 this reads back the port the kernel chose; every loop writes the same value into
  // port_.
  getsockname(l.listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);

  l.epollFd = epoll_create1(EPOLL_CLOEXEC);
  l.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (l.epollFd < 0 || l.wakeFd < 0) return SysError("epoll");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = l.listenFd;
  // Both are level-triggered: a listening socket with a backlog or an unread counter is reported
  // again each round.
  epoll_ctl(l.epollFd, EPOLL_CTL_ADD, l.listenFd, &ev);
  ev.data.fd = l.wakeFd;
  epoll_ctl(l.epollFd, EPOLL_CTL_ADD, l.wakeFd, &ev);
  return {};
}

// running_ is cleared under mu_ first, then each thread is woken and joined, so no loop is still
// using a descriptor when it is closed below. Once done, loops_ is empty, so a second call, e.g.
// from the destructor, does nothing.
void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    running_ = false;
  }
  for (auto& l : loops_) {
    if (l->thread.joinable()) {
      Wake(*l);
      l->thread.join();
    }
  }
  for (auto& l : loops_) {
    // The threads are already joined here, so the connections are closed directly.
    for (auto& [fd, c] : l->conns) ::close(fd);
    l->conns.clear();
    for (int* fd : {&l->listenFd, &l->epollFd, &l->wakeFd}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  loops_.clear();
}

// Adds 1 to the eventfd counter; several wakes before the loop reads it give one wakeup, because
// Run reads the whole counter. A failed write is ignored.
void Server::Wake(Loop& l) {
  if (l.wakeFd < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(l.wakeFd, &one, sizeof one);
}

// After each batch of events the loop pairs waiters, delivers its pairs and sends its released
// answers, so work handed over from another thread through Wake is done on the next round.
void Server::Run(Loop& l) {
  epoll_event events[256];
  for (;;) {
    const int n = epoll_wait(l.epollFd, events, 256, -1);
    // EINTR leaves n negative: no events are handled, but the end-of-round steps still run.
    if (n < 0 && errno != EINTR) return;
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == l.listenFd) {
        Accept(l);
        continue;
      }
      if (fd == l.wakeFd) {
        uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(l.wakeFd, &v, sizeof v);
        // running_ is checked only when the wake descriptor fires, which is why Stop must Wake
        // every thread.
        std::lock_guard lock(mu_);
        if (!running_) return;
        continue;
      }
      auto it = l.conns.find(fd);
      if (it == l.conns.end()) continue;
      Conn& c = *it->second;
      // Writing comes first; Flush may close the connection and destroy c, so the map is checked
      // before c is used again.
      if (events[i].events & EPOLLOUT) {
        OnWritable(c);
        if (!l.conns.count(fd)) continue;
      }
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) OnReadable(c);
    }
    // Pairs waiters of every loop, not only this one, and wakes the loops that got pairs.
    MatchWaiters();
    Deliver(l);
    Unstall(l);
  }
}

void Server::Accept(Loop& l) {
  for (;;) {
    // Accepts until the queue is empty or accept fails.
    const int fd = accept4(l.listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // EAGAIN, or out of descriptors: try again on the next event
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->loop = &l;
    c->fd = fd;
    c->serial = ++l.accepted;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = fd;
    // A connection that cannot be watched is closed and never counted.
    if (epoll_ctl(l.epollFd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      ::close(fd);
      continue;
    }
    l.conns.emplace(fd, std::move(c));
    std::lock_guard lock(mu_);
    ++counters_.connections;
  }
}

// Under mu_, removes everything shared that points at this fd before the number can be reused: its
// Waiter, its stalled entry, and any item already paired with it. Then the fd leaves epoll and is
// closed and the Conn is destroyed, so callers holding a Conn& must not touch it afterwards.
void Server::Close(Loop& l, int fd) {
  auto it = l.conns.find(fd);
  if (it == l.conns.end()) return;
  {
    std::lock_guard lock(mu_);
    if (it->second->parked) {
      auto& w = waiters_[it->second->parkedFunction];
      const size_t before = w.size();
      std::erase_if(w, [&](const Waiter& x) { return x.loop == &l && x.fd == fd; });
      // Lowers waiting by the number actually removed, which is 0 if MatchWaiters had already
      // taken this waiter.
      counters_.waiting -= before - w.size();
    }
    if (it->second->stalled) {
      const size_t before = stalled_.size();
      std::erase_if(stalled_, [&](const Stalled& s) { return s.loop == &l && s.fd == fd; });
      counters_.stalledNow -= before - stalled_.size();
      // stalledNow changed, so WaitUntil callers are told.
      Touch();
    }
    // An item already paired with this GET goes back to the front of its
    // queue, before the fd number can be reused by another connection.
    for (auto m = l.matched.begin(); m != l.matched.end();) {
      if (m->fd != fd) {
        ++m;
        continue;
      }
      queues_[m->function].push_front(std::move(m->item));
      // The item was counted as served when it was paired, so the count is taken back.
      --counters_.workItemsServed;
      m = l.matched.erase(m);
    }
  }
  epoll_ctl(l.epollFd, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  l.conns.erase(it);
}

// Reads until the socket is empty or a read comes back short; end of stream or an error closes at
// once, and requests still unparsed in c.in are dropped with it.
void Server::OnReadable(Conn& c) {
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(c.fd, buf, sizeof buf);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      // Level-triggered: whatever is left is reported again, so a short
      // read spares the call that would only find the socket empty.
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close(*c.loop, c.fd);  // end of stream or a reset
    return;
  }
  ServeBuffered(c);
}

// Answers pipelined requests in arrival order until the input runs out or the connection parks,
// stalls or is set to close; bytes behind a parked or stalled request stay in c.in until Deliver
// or Unstall calls this again.
void Server::ServeBuffered(Conn& c) {
  const int fd = c.fd;
  Loop& l = *c.loop;
  while (!c.parked && !c.stalled && !c.closeAfterFlush) {
    Request req;
    const ParseResult r = ParseRequest(c.in, options_.limits, c.scanFrom, req);
    if (r.status == ParseStatus::kIncomplete) return;
    Response resp;
    if (r.status != ParseStatus::kDone) {
      // A parse refusal maps to 431, 413, 501 or otherwise 400, e.g. a chunked body gives 501.
      resp.status = r.status == ParseStatus::kHeadersTooLarge ? 431
                    : r.status == ParseStatus::kBodyTooLarge  ? 413
                    : r.status == ParseStatus::kUnsupported   ? 501
                                                              : 400;
      // After a malformed request the position of the next one is unknown, so the input is dropped
      // and the connection closes after this answer.
      resp.close = true;
      c.in.clear();
      Send(c, resp);
      return;
    }
    c.in.erase(0, r.consumed);
    resp.close = !req.keepAlive;
    if (!Handle(c, req, resp)) {
      // req goes out of scope on return, so its keep-alive is kept on the connection for the
      // deferred answer.
      c.keepAliveParked = req.keepAlive;
      return;
    }
    Send(c, resp);
    // Send may have closed the connection and destroyed c, so only the fd is checked here.
    if (!l.conns.count(fd)) return;
  }
}

// Appends to any bytes still pending and flushes. Content-Length always counts the whole body;
// with truncate only half is written and the connection closes, e.g. a 10-byte body is announced
// as 10 and 5 are sent.
void Server::Send(Conn& c, const Response& r) {
  const std::string& reason = r.reason.empty() ? commons::http::StatusText(r.status) : r.reason;
  std::string& o = c.out;
  o += "HTTP/1.1 ";
  o += std::to_string(r.status);
  o += ' ';
  o += reason;
  o += "\r\n";
  for (const auto& [n, v] : r.headers) {
    o += n;
    o += ": ";
    o += v;
    o += "\r\n";
  }
  o += "Content-Length: ";
  o += std::to_string(r.body.size());
  o += "\r\n";
  const bool close = r.close || r.truncate;
  if (close) o += "Connection: close\r\n";
  o += "\r\n";
  o.append(r.body, 0, r.truncate ? r.body.size() / 2 : r.body.size());
  if (close) c.closeAfterFlush = true;
  Flush(c);
}

// Sends what the socket takes without blocking; what is left waits for EPOLLOUT through
// UpdateInterest. MSG_NOSIGNAL turns a write to a closed peer into an error, which closes the
// connection, instead of SIGPIPE.
void Server::Flush(Conn& c) {
  while (c.outOff < c.out.size()) {
    const ssize_t n = ::send(c.fd, c.out.data() + c.outOff, c.out.size() - c.outOff, MSG_NOSIGNAL);
    if (n > 0) {
      c.outOff += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close(*c.loop, c.fd);
    return;
  }
  if (c.outOff == c.out.size()) {
    c.out.clear();
    c.outOff = 0;
    if (c.closeAfterFlush) {
      // Half-close first so the peer reads everything sent before the end.
      ::shutdown(c.fd, SHUT_WR);
      Close(*c.loop, c.fd);
      return;
    }
  }
  UpdateInterest(c);
}

void Server::OnWritable(Conn& c) {
  Flush(c);
}

// Watches for writability only while output is pending, so an idle connection does not report
// itself writable every round.
void Server::UpdateInterest(Conn& c) {
  const bool want = !c.out.empty();
  if (want == c.wantWrite) return;
  c.wantWrite = want;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | (want ? EPOLLOUT : 0u);
  ev.data.fd = c.fd;
  epoll_ctl(c.loop->epollFd, EPOLL_CTL_MOD, c.fd, &ev);
}

// Under mu_, pairs each function's oldest waiter with its oldest item until either list runs out,
// and puts each pair on the owning loop's matched list. The waiting and served counts change here,
// not when the answer is sent. Loops are woken only after the lock is released.
void Server::MatchWaiters() {
  std::vector<Loop*> wake;
  {
    std::lock_guard lock(mu_);
    bool any = false;
    for (auto& [function, held] : waiters_) {
      auto q = queues_.find(function);
      while (!held.empty() && q != queues_.end() && !q->second.empty()) {
        Waiter w = held.front();
        held.pop_front();
        w.loop->matched.push_back({w.fd, function, std::move(q->second.front())});
        q->second.pop_front();
        --counters_.waiting;
        ++counters_.workItemsServed;
        any = true;
        if (std::find(wake.begin(), wake.end(), w.loop) == wake.end()) wake.push_back(w.loop);
      }
    }
    if (any) Touch();
  }
  // The calling loop delivers its own pairs right after this.
  for (Loop* l : wake) Wake(*l);
}

// Takes this loop's pairs under mu_ and answers them without it. A pair whose connection is gone
// returns its item to the front of the queue; otherwise the parked connection is answered with its
// remembered keep-alive and then resumes its buffered requests.
void Server::Deliver(Loop& l) {
  std::vector<Match> matches;
  {
    std::lock_guard lock(mu_);
    matches.swap(l.matched);
  }
  for (auto& m : matches) {
    auto it = l.conns.find(m.fd);
    if (it == l.conns.end()) {  // never served: keep it for the next GET
      std::lock_guard lock(mu_);
      queues_[m.function].push_front(std::move(m.item));
      --counters_.workItemsServed;
      continue;
    }
    Conn& c = *it->second;
    c.parked = false;
    Response resp;
    resp.headers.emplace_back("X-Uvq-InvocationId", m.item.invocationId);
    if (!m.item.clientContext.empty())
      resp.headers.emplace_back("X-Uvq-Client-Context", m.item.clientContext);
    resp.body = std::move(m.item.payload);
    resp.close = !c.keepAliveParked;
    Send(c, resp);
    if (l.conns.count(m.fd)) ServeBuffered(c);
  }
}

// Takes every stalled request and removes all stall scripts, including ones not yet triggered, so
// that whatever comes next is answered. Answers are built here, outside mu_, except for work GETs,
// which need their connection to park. Returns how many requests were taken.
size_t Server::Release() {
  std::deque<Stalled> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(stalled_);
    counters_.stalledNow = 0;
    // The stall is over: what comes next is answered.
    std::erase_if(scripts_, [](const ScriptedReply& r) { return r.stall; });
  }
  // Answered here, in the order they came, so that invocations are
  // recorded in that order whatever loop their connections are on; handed
  // to the loops only then, so that what their clients sent behind them
  // comes after them all.
  std::vector<std::pair<Loop*, Released>> answered;
  for (auto& s : taken) {
    // Each answer starts as a default 200 and closes when its request did not ask for keep-alive.
    Released r{s.fd, s.serial, std::move(s.request), {}, false};
    r.answer.close = !r.request.keepAlive;
    r.answerThere = IsWorkGet(r.request);
    // Serve with no connection never reaches HandleGetWork, because work GETs were set aside by
    // answerThere.
    if (!r.answerThere) Serve(nullptr, r.request, r.answer);
    answered.emplace_back(s.loop, std::move(r));
  }
  std::vector<Loop*> wake;
  {
    std::lock_guard lock(mu_);
    for (auto& [loop, r] : answered) {
      loop->released.push_back(std::move(r));
      loop->anyReleased.store(true, std::memory_order_release);
      if (std::find(wake.begin(), wake.end(), loop) == wake.end()) wake.push_back(loop);
    }
  }
  for (Loop* l : wake) Wake(*l);
  return taken.size();
}

// The serial check skips an fd whose client left and whose number was reused. A released work GET
// is served on its connection and may park again if no item is queued; any other answer is sent,
// and the connection goes on with its buffered requests.
void Server::Unstall(Loop& l) {
  // Looked at every round: the lock only when there is something.
  if (!l.anyReleased.load(std::memory_order_acquire)) return;
  std::vector<Released> list;
  {
    std::lock_guard lock(mu_);
    list.swap(l.released);
    l.anyReleased.store(false, std::memory_order_relaxed);
  }
  for (auto& r : list) {
    auto it = l.conns.find(r.fd);
    // Its client left meanwhile (and the fd may be another's now).
    if (it == l.conns.end() || it->second->serial != r.serial) continue;
    Conn& c = *it->second;
    c.stalled = false;
    if (r.answerThere && !Serve(&c, r.request, r.answer)) {
      c.keepAliveParked = r.request.keepAlive;
      continue;
    }
    Send(c, r.answer);
    if (l.conns.count(r.fd)) ServeBuffered(c);
  }
}

// Caller holds mu_. The version bump lets WaitUntil tell that something changed since its last
// check.
void Server::Touch() {
  ++version_;
  changed_.notify_all();
}

// Caller holds mu_, which guards nextId_. The counter's top 16 bits go into the first group and
// its low 48 bits into the last, e.g. 1 gives "00000000-0000-4000-8000-000000000001"; Reset leaves
// nextId_ alone, so ids are not reused after a Reset.
std::string Server::NewInvocationId() {
  char buf[48];
  const uint64_t n = ++nextId_;
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012llx", static_cast<unsigned>(n >> 48),
                static_cast<unsigned long long>(n & 0xffffffffffffULL));
  return buf;
}

// Caller holds mu_. The first script in the order added whose method and whole target match
// exactly wins; times counts down and the script goes at 0, so times 3 answers three requests and
// times 0 or below answers one.
bool Server::TakeScript(const std::string& method, const std::string& path, ScriptedReply& out) {
  for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
    if (it->method != method || it->path != path) continue;
    out = *it;
    if (--it->times <= 0) scripts_.erase(it);
    return true;
  }
  return false;
}

// Control paths skip counting and recording. Any other request is counted and may be recorded,
// then a matching script is taken; a stall moves the request into stalled_ and returns false so
// ServeBuffered stops. A scripted reply is returned without Serve, so nothing is recorded as an
// invocation. Serve runs after the lock is released because the handlers take mu_ themselves.
bool Server::Handle(Conn& c, Request& req, Response& out) {
  const std::string& path = req.target;
  if (path.starts_with(kControlPrefix)) {
    HandleControl(path, req, out);
    return true;
  }
  {
    std::lock_guard lock(mu_);
    ++counters_.requests;
    if (options_.keep > 0 && !options_.lean) {
      requests_.push_back({req.method, req.target, req.headers, req.body.size()});
      KeepLast(requests_, options_.keep);
    }
    ScriptedReply s;
    const bool scripted = TakeScript(req.method, path, s);
    // With stallLogs a script matching the log path is still taken and its times used, but the
    // request stalls all the same.
    if ((scripted && s.stall) || (options_.stallLogs && IsLogsPath(path))) {
      c.stalled = true;
      ++counters_.stalled;
      ++counters_.stalledNow;
      stalled_.push_back({c.loop, c.fd, c.serial, std::move(req)});
      Touch();
      return false;
    }
    if (scripted) {
      out.status = s.status;
      out.reason = s.reason;
      out.headers = std::move(s.headers);
      out.body = std::move(s.body);
      out.truncate = s.truncate;
      Touch();
      return true;
    }
  }
  return Serve(&c, req, out);
}

// Routes by target: log path (POST only, else 405), anything outside the functions prefix 404,
// then "<f>/work" GET or POST, or "<f>" POST to invoke or GET to fetch a result; any other method
// gets 405.
bool Server::Serve(Conn* c, Request& req, Response& out) {
  const std::string& path = req.target;
  if (IsLogsPath(path)) {
    if (req.method != "POST") {
      out.status = 405;
      return true;
    }
    HandleLogs(req, out);
    return true;
  }
  if (!path.starts_with(kFunctionsPrefix)) {
    out.status = 404;
    return true;
  }
  std::string rest = path.substr(kFunctionsPrefix.size());
  if (rest.ends_with(kWorkSuffix)) {
    const std::string function = rest.substr(0, rest.size() - kWorkSuffix.size());
    // Dereferences c; Release passes null only for requests that are not work GETs.
    if (req.method == "GET") return HandleGetWork(*c, function, out);
    if (req.method == "POST") {
      HandlePostWork(function, req, out);
      return true;
    }
  } else if (req.method == "POST") {
    HandleInvoke(rest, req, out);
    return true;
  } else if (req.method == "GET") {
    HandleGetResult(rest, req, out);
    return true;
  }
  out.status = 405;
  return true;
}

// The timestamp is taken before mu_ is awaited. An "Event" invocation gets 202 and no stored
// result; any other gets 200, and its result is the programmed one for the function or else an
// echo of the request body, fetched later with the returned id.
void Server::HandleInvoke(const std::string& function, Request& req, Response& out) {
  Invocation inv;
  inv.receivedMonotonicNs = MonotonicNs();
  inv.function = function;
  if (const std::string* t = req.Header("X-Uvq-Invocation-Type")) inv.invocationType = *t;
  if (const std::string* cc = req.Header("X-Uvq-Client-Context")) inv.clientContext = *cc;
  const bool event = inv.invocationType == "Event";
  std::lock_guard lock(mu_);
  inv.invocationId = NewInvocationId();
  out.status = event ? 202 : 200;
  out.headers.emplace_back("X-Uvq-InvocationId", inv.invocationId);
  if (!event) {
    auto p = programmed_.find(function);
    results_[inv.invocationId] =
        p != programmed_.end() ? p->second : ProgrammedResult{req.body, std::string()};
    resultOrder_.push_back(inv.invocationId);
    // Results are dropped oldest id first once more than keep are held, whether or not they were
    // fetched; keep 0 drops each at once.
    while (resultOrder_.size() > options_.keep) {
      results_.erase(resultOrder_.front());
      resultOrder_.pop_front();
    }
  }
  ++counters_.invocations;
  ++counters_.invocationsByFunction[function];
  // Headers and payload are moved out of req only here, after the result above has already copied
  // the body.
  if (options_.keep > 0 && !options_.lean) {
    inv.headers = std::move(req.headers);
    inv.payload = std::move(req.body);
    invocations_.push_back(std::move(inv));
    KeepLast(invocations_, options_.keep);
  }
  Touch();
}

// Looks up by the X-Uvq-InvocationId header alone, ignoring the function in the path; a missing
// header or unknown id gives 404. A result can be fetched once, so a second GET of the same id
// gives 404.
void Server::HandleGetResult(const std::string& function, const Request& req, Response& out) {
  (void)function;
  const std::string* id = req.Header("X-Uvq-InvocationId");
  std::lock_guard lock(mu_);
  auto it = id ? results_.find(*id) : results_.end();
  if (it == results_.end()) {
    out.status = 404;
    return;
  }
  out.body = std::move(it->second.payload);
  if (!it->second.functionError.empty()) {
    out.headers.emplace_back("X-Uvq-Function-Error", it->second.functionError);
  }
  // Its id stays in resultOrder_ until it comes due; erasing it then is a no-op.
  results_.erase(it);
  Touch();
}

// With no item queued the connection parks, joins the function's waiters and false is returned;
// MatchWaiters pairs it later. Otherwise the oldest item is taken and answered at once.
bool Server::HandleGetWork(Conn& c, const std::string& function, Response& out) {
  std::lock_guard lock(mu_);
  auto q = queues_.find(function);
  if (q == queues_.end() || q->second.empty()) {
    c.parked = true;
    c.parkedFunction = function;
    waiters_[function].push_back(Waiter{c.loop, c.fd});
    ++counters_.waiting;
    Touch();
    return false;
  }
  WorkItem item = std::move(q->second.front());
  q->second.pop_front();
  ++counters_.workItemsServed;
  out.headers.emplace_back("X-Uvq-InvocationId", item.invocationId);
  if (!item.clientContext.empty())
    out.headers.emplace_back("X-Uvq-Client-Context", item.clientContext);
  out.body = std::move(item.payload);
  Touch();
  return true;
}

// Without an id header the result is stored under the empty id. Whether it is a handler error
// depends only on the X-Uvq-Function-Error header being present, even with an empty value.
void Server::HandlePostWork(const std::string& function, Request& req, Response& out) {
  WorkAnswer a;
  a.function = function;
  if (const std::string* id = req.Header("X-Uvq-InvocationId")) a.invocationId = *id;
  const std::string* fe = req.Header("X-Uvq-Function-Error");
  if (fe) a.functionError = *fe;
  std::lock_guard lock(mu_);
  // The answer is also what a request-response caller fetches.
  results_[a.invocationId] = ProgrammedResult{req.body, a.functionError};
  resultOrder_.push_back(a.invocationId);
  while (resultOrder_.size() > options_.keep) {
    results_.erase(resultOrder_.front());
    resultOrder_.pop_front();
  }
  ++(fe ? counters_.handlerErrors : counters_.workResults);
  if (!options_.lean) {
    a.headers = std::move(req.headers);
    a.body = std::move(req.body);
    auto& list = fe ? handlerErrors_ : workResults_;
    list.push_back(std::move(a));
    KeepLast(list, options_.keep);
  }
  out.status = 200;
  Touch();
}

// Target and content type must match exactly before anything else; a refusal is 400 with a JSON
// body, e.g. {"__type":"SerializationException","message":"..."}. The batch is counted even when
// lean.
void Server::HandleLogs(Request& req, Response& out) {
  auto refuse = [&out](std::string_view type, std::string_view message) {
    out.status = 400;
    out.body = nlohmann::json{{"__type", type}, {"message", message}}.dump();
  };
  const std::string* target = req.Header("X-Uvq-Target");
  const std::string* contentType = req.Header("Content-Type");
  if (target == nullptr || *target != kPutLogEventsTarget) {
    return refuse("UnknownOperationException", "expected target Logs_20140328.PutLogEvents");
  }
  if (contentType == nullptr || *contentType != kLogsContentType) {
    return refuse("SerializationException", "expected content type application/x-uvq-json-1.1");
  }
  // A lean stub counts the batch without parsing or keeping it.
  const bool keep = !options_.lean && !options_.leanLogs;
  LogBatch batch;
  if (keep) {
    // Parsing without exceptions yields a discarded value on bad JSON, which is not an object and
    // is refused below.
    auto doc = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_object()) return refuse("SerializationException", "body is not a JSON object");
    const auto group = doc.value("logGroupName", std::string());
    const auto stream = doc.value("logStreamName", std::string());
    // Entries that are not objects are skipped, and missing fields default to 0 or "".
    if (auto it = doc.find("logEvents"); it != doc.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (!e.is_object()) continue;
        batch.events.push_back(
            {group, stream, e.value("timestamp", int64_t{0}), e.value("message", std::string())});
      }
    }
  }
  std::lock_guard lock(mu_);
  ++counters_.logBatches;
  if (keep) {
    batch.headers = std::move(req.headers);
    batch.body = std::move(req.body);
    logBatches_.push_back(std::move(batch));
    KeepLast(logBatches_, options_.keep);
  }
  out.status = 200;
  out.body = "{}";
  Touch();
}

// Waking one loop is enough: its MatchWaiters pairs the waiters of every loop and wakes the
// owners. Before Start there is no loop, and the item waits in its queue.
std::string Server::EnqueueWork(const std::string& function, std::string payload,
                                std::string clientContext) {
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = NewInvocationId();
    queues_[function].push_back({id, std::move(payload), std::move(clientContext)});
    Touch();
  }
  // Any loop pairs it with a held GET and hands it to the GET's loop.
  if (!loops_.empty()) Wake(*loops_.front());
  return id;
}

// Replaces the function's programmed result; only later invocations see it.
void Server::SetResult(const std::string& function, ProgrammedResult result) {
  std::lock_guard lock(mu_);
  programmed_[function] = std::move(result);
}

void Server::Script(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  scripts_.push_back(std::move(reply));
}

// Parked long polls stay in waiters_, which is not cleared, so their waiting count is carried
// over.
void Server::Reset() {
  std::lock_guard lock(mu_);
  const uint64_t waiting = counters_.waiting;
  queues_.clear();
  programmed_.clear();
  results_.clear();
  resultOrder_.clear();
  scripts_.clear();
  invocations_.clear();
  workResults_.clear();
  handlerErrors_.clear();
  logBatches_.clear();
  requests_.clear();
  counters_ = Counters{};
  counters_.waiting = waiting;
  Touch();
}

// Each getter copies its records under mu_, so the caller gets a snapshot.
std::vector<Invocation> Server::Invocations() const {
  std::lock_guard lock(mu_);
  return {invocations_.begin(), invocations_.end()};
}
std::vector<WorkAnswer> Server::WorkResults() const {
  std::lock_guard lock(mu_);
  return {workResults_.begin(), workResults_.end()};
}
std::vector<WorkAnswer> Server::HandlerErrors() const {
  std::lock_guard lock(mu_);
  return {handlerErrors_.begin(), handlerErrors_.end()};
}
std::vector<LogBatch> Server::LogBatches() const {
  std::lock_guard lock(mu_);
  return {logBatches_.begin(), logBatches_.end()};
}
std::vector<RequestRecord> Server::Requests() const {
  std::lock_guard lock(mu_);
  return {requests_.begin(), requests_.end()};
}
Counters Server::GetCounters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

// The version is read before done runs without the lock, so a change made during done makes the
// wait return at once instead of being missed. On timeout done is tried one last time, so a
// condition that just became true still returns true.
bool Server::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    const uint64_t seen = version_;
    lock.unlock();
    if (done()) return true;
    lock.lock();
    if (!changed_.wait_until(lock, deadline, [&] { return version_ != seen; })) {
      lock.unlock();
      return done();
    }
  }
}

}  // namespace corestub
