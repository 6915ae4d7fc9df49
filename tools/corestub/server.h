#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "commons/errors/errors.h"
#include "tools/corestub/request.h"

// A stand-in for the platform's core runtime on one loopback port: the local
// IPC interface (invocations, results, work items by long poll, work results,
// handler errors), the local log service, and a control interface under
// "/_stub/" for tests, demos and benchmarks.
namespace corestub {

struct Options {
  std::string host = "127.0.0.1";
  int port = 8000;  // 0: any free port
  // How many of each kind of record (and of unfetched results) are kept;
  // the oldest go first, counters keep counting.
  size_t keep = 10000;
  // Lean: nothing is recorded for reading back, only counted, so that a
  // benchmark measures its client rather than the stub's bookkeeping.
  bool lean = false;
  // Lean for the log service alone: a batch's headers are checked and the
  // batch counted; its body is neither parsed nor recorded.
  bool leanLogs = false;
  // A log service that accepts and reads every request and answers none.
  bool stallLogs = false;
  // Event loops, each with its own listening socket on the one port
  // (SO_REUSEPORT spreads the connections); more than one lets a benchmark
  // push more invocations through than one thread serves.
  int threads = 1;
  Limits limits;
};

struct Invocation {
  std::string invocationId;
  std::string function;
  std::string invocationType;  // header X-Uvq-Invocation-Type
  std::string clientContext;   // header X-Uvq-Client-Context
  HeaderList headers;          // every request header, as received
  std::string payload;
  uint64_t receivedMonotonicNs = 0;  // CLOCK_MONOTONIC when the request was read
};

// A work result or, when functionError is set, a handler error.
struct WorkAnswer {
  std::string function;
  std::string invocationId;
  std::string functionError;  // header X-Uvq-Function-Error
  HeaderList headers;
  std::string body;
};

// Any request to the IPC or log paths, as it arrived (the body by size).
struct RequestRecord {
  std::string method;
  std::string target;
  HeaderList headers;
  size_t bodySize = 0;
};

// One event of a PutLogEvents batch that was taken.
struct LogEvent {
  std::string logGroupName;
  std::string logStreamName;
  int64_t timestamp = 0;  // milliseconds since 1970
  std::string message;
};

struct LogBatch {
  HeaderList headers;
  std::string body;
  std::vector<LogEvent> events;
};

struct WorkItem {
  std::string invocationId;
  std::string payload;
  std::string clientContext;  // sent only when not empty
};

// What the next request(s) to one method and path are answered with,
// instead of the normal handling. `truncate` announces the whole body but
// sends only half of it and closes the connection; `stall` reads the request
// and answers it only when released (Server::Release), keeping the
// connection until then or until the client leaves.
struct ScriptedReply {
  std::string method{};
  std::string path{};
  int status = 200;
  std::string reason{};  // empty: the standard phrase
  HeaderList headers{};
  std::string body{};
  bool truncate = false;
  bool stall = false;
  int times = 1;
};

// The answer to a request-response invocation of one function; without one
// the payload is echoed.
struct ProgrammedResult {
  std::string payload;
  std::string functionError;
};

struct Counters {
  uint64_t connections = 0;  // accepted so far
  uint64_t requests = 0;
  uint64_t invocations = 0;
  std::map<std::string, uint64_t> invocationsByFunction;
  uint64_t workItemsServed = 0;
  uint64_t workResults = 0;
  uint64_t handlerErrors = 0;
  uint64_t logBatches = 0;
  uint64_t waiting = 0;  // GETs of a work path being held open
  uint64_t stalled = 0;  // requests read and held unanswered, in all
  uint64_t stalledNow = 0;  // of them, those a release would answer now
};

class Server {
 public:
  explicit Server(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds, listens and starts the event loop thread.
  commons::errors::Error Start();
  void Stop();
  int Port() const { return port_; }
  std::string BaseUrl() const;

  // The control operations; safe from any thread.
  std::string EnqueueWork(const std::string& function, std::string payload,
                          std::string clientContext);
  void SetResult(const std::string& function, ProgrammedResult result);
  void Script(ScriptedReply reply);
  void Reset();
  std::vector<Invocation> Invocations() const;
  std::vector<WorkAnswer> WorkResults() const;
  std::vector<WorkAnswer> HandlerErrors() const;
  std::vector<LogBatch> LogBatches() const;
  std::vector<RequestRecord> Requests() const;
  Counters GetCounters() const;
  // Answers every request stalled so far (by a script or by stallLogs) as
  // it would have been answered without the stall, in the order they came:
  // an invocation is recorded then. Returns how many.
  size_t Release();
  // Waits until `done` (called without any lock held) is true, re-checking
  // whenever the stub records something. False on timeout.
  bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Conn;
  struct Loop;
  // A held GET of a work path: the loop that owns its connection, and the fd.
  struct Waiter {
    Loop* loop;
    int fd;
  };
  // A held GET paired with its item, for the loop that owns the connection.
  struct Match {
    int fd;
    std::string function;
    WorkItem item;
  };
  struct Response {
    int status = 200;
    std::string reason;  // empty: the standard phrase
    HeaderList headers;
    std::string body;
    bool close = false;
    bool truncate = false;
  };
  // A request held by a stall until it is released or its connection ends.
  // The serial tells the connection from a later one given the same fd.
  struct Stalled {
    Loop* loop;
    int fd;
    uint64_t serial;
    Request request;
  };
  // A released request for the loop of its connection: the answer made, or
  // to be made there when it needs the connection (a GET of a work path).
  struct Released {
    int fd;
    uint64_t serial;
    Request request;
    Response answer;
    bool answerThere;
  };

  commons::errors::Error StartLoop(Loop& l, int port);
  void Run(Loop& l);
  void Accept(Loop& l);
  void OnReadable(Conn& c);
  void OnWritable(Conn& c);
  void ServeBuffered(Conn& c);
  void Close(Loop& l, int fd);
  void Send(Conn& c, const Response& r);
  void Flush(Conn& c);
  void UpdateInterest(Conn& c);
  // Pairs held GETs with queued items, oldest first, and hands each pair to
  // the loop of its connection; Deliver answers the pairs of one loop.
  void MatchWaiters();
  void Deliver(Loop& l);
  void Wake(Loop& l);
  // Sends the answers of released requests whose connection is on l.
  void Unstall(Loop& l);

  // Request handling; runs on the loop thread.
  bool Handle(Conn& c, Request& req, Response& out);  // false: parked (long poll) or stalled
  // The answer without script or stall; c is needed only by a GET of a
  // work path. False: parked.
  bool Serve(Conn* c, Request& req, Response& out);
  bool TakeScript(const std::string& method, const std::string& path, ScriptedReply& out);
  void HandleInvoke(const std::string& function, Request& req, Response& out);
  void HandleGetResult(const std::string& function, const Request& req, Response& out);
  bool HandleGetWork(Conn& c, const std::string& function, Response& out);
  void HandlePostWork(const std::string& function, Request& req, Response& out);
  void HandleLogs(Request& req, Response& out);
  void HandleControl(const std::string& path, const Request& req, Response& out);
  std::string NewInvocationId();
  void Touch();  // under mu_

  Options options_;
  int port_ = 0;
  std::vector<std::unique_ptr<Loop>> loops_;
  bool running_ = false;

  // Everything below: guarded by mu_, touched by the loop thread and by the
  // control operations' callers.
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  uint64_t version_ = 0;
  uint64_t nextId_ = 0;
  std::map<std::string, std::deque<WorkItem>> queues_;
  std::map<std::string, std::deque<Waiter>> waiters_;  // function -> held GETs, oldest first
  std::unordered_map<std::string, ProgrammedResult> programmed_;
  std::unordered_map<std::string, ProgrammedResult> results_;  // by invocation id
  std::deque<std::string> resultOrder_;
  std::deque<ScriptedReply> scripts_;
  std::deque<Stalled> stalled_;  // in the order they came
  std::deque<Invocation> invocations_;
  std::deque<WorkAnswer> workResults_;
  std::deque<WorkAnswer> handlerErrors_;
  std::deque<LogBatch> logBatches_;
  std::deque<RequestRecord> requests_;
  Counters counters_;
};

}  // namespace corestub
