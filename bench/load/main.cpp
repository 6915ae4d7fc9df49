// devload: drives MQTT-over-TLS devices against the gateway or a broker and
// prints what it measured as one JSON object. bench/run starts the servers
// and calls it once per scenario.
#include <sys/resource.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bench/load/fleet.h"
#include "bench/load/httpc.h"
#include "bench/load/stamp.h"
#include "commons/http/transport.h"
#include "commons/text/strings.h"

namespace benchload {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Printed to standard error when the arguments do not parse or the command is unknown; in both
// cases the process exits with status 2.
constexpr const char* kUsage =
    "usage: devload connect|publish|route|serial|invoke [options]\n"
    "  common:  --port N --cert FILE --key FILE --threads N --sources N --inflight N\n"
    "           --devices N --prefix TEXT\n"
    "  connect: hold the devices until standard input closes\n"
    "  publish: --size BYTES (--seconds S [--warmup S] | --count N) [--rate PER_DEVICE]\n"
    "           --sink corestub --stub HOST:PORT --function NAME | --sink subscriber [--filter F]\n"
    "           [--latency] [--verify] [--sndbuf BYTES]\n"
    "  route:   --items N --size BYTES (--via corestub --stub HOST:PORT --function NAME | --via "
    "mqtt)\n"
    "  serial:  --stub HOST:PORT --items N [--client bare|gateway]\n"
    "  invoke:  --stub HOST:PORT --connections N --seconds S [--client bare|gateway]\n";

// Option values keyed by name without the leading dashes. Num parses with std::stod, so a value
// that is not a number throws, and main turns that into exit status 1.
struct Args {
  std::map<std::string, std::string> values;
  bool Has(const std::string& k) const { return values.count(k) > 0; }
  std::string Str(const std::string& k, const std::string& def = "") const {
    auto it = values.find(k);
    return it == values.end() ? def : it->second;
  }
  double Num(const std::string& k, double def = 0) const {
    auto it = values.find(k);
    return it == values.end() ? def : std::stod(it->second);
  }
};

// Starts at argv[2] because argv[1] is the command. Only --latency and --verify are flags without
// a value. Every other option takes the next argument, so "publish --latency --size 100" gives
// latency=1 and size=100. A repeated option keeps its last value. A bare word, or an option left
// at the end without a value, fails the parse.
bool Parse(int argc, char** argv, Args& a) {
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (!k.starts_with("--")) return false;
    k = k.substr(2);
    if (k == "latency" || k == "verify") {
      a.values[k] = "1";
    } else if (i + 1 < argc) {
      a.values[k] = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// Each device holds its own socket, so thousands of devices need more descriptors than a usual
// soft limit allows. The soft limit is raised to the hard one, and a failure is ignored.
void RaiseFileLimit() {
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

FleetOptions FleetFrom(const Args& a) {
  FleetOptions o;
  o.port = static_cast<int>(a.Num("port", 8883));
  o.cert = a.Str("cert");
  o.key = a.Str("key");
  o.threads = static_cast<int>(a.Num("threads", 4));
  o.sources = static_cast<int>(a.Num("sources", 4));
  // Default 32 here, while the usage text does not name a default.
  o.inProgressPerThread = static_cast<int>(a.Num("inflight", 32));
  o.sendBuffer = static_cast<int>(a.Num("sndbuf", 0));
  return o;
}

// Ids are the prefix plus the index zero-padded to five digits: prefix "dev" and i=7 give
// "dev00007". A zero or negative --devices gives no ids.
std::vector<std::string> DeviceIds(const Args& a) {
  const int n = static_cast<int>(a.Num("devices", 10));
  const std::string prefix = a.Str("prefix", "dev");
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%05d", i);
    ids.push_back(prefix + buf);
  }
  return ids;
}

json ConnectJson(const ConnectReport& r) {
  json j = {{"connected", r.connected},
            {"failed", r.failed},
            {"seconds", r.seconds},
            {"perSecond", r.seconds > 0 ? static_cast<double>(r.connected) / r.seconds : 0.0}};
  if (!r.firstError.empty()) j["error"] = r.firstError;
  return j;
}

json LatencyJson(const LatencySummary& s) {
  return {{"count", s.count}, {"p50us", s.p50us}, {"p99us", s.p99us}, {"maxUs", s.maxUs}};
}

json TallyJson(const Tally& t) {
  return {{"expected", t.expected},
          {"arrived", t.arrived},
          {"lost", t.lost},
          {"duplicated", t.duplicated},
          {"unexpected", t.unexpected}};
}

// Returns 0 when toNs is not later than fromNs, so an unsigned subtraction never wraps.
double Seconds(uint64_t fromNs, uint64_t toNs) {
  return toNs > fromNs ? static_cast<double>(toNs - fromNs) / 1e9 : 0.0;
}

// ---- the receiving side -----------------------------------------------------

// Where published messages are counted: corestub's invocation counter for
// one function, or the tool's own subscriber.
class Sink {
 public:
  // Reset sets where counting starts. Count reports messages since then. Arrivals and
  // LatencySample are read after sending has stopped.
  virtual ~Sink() = default;
  virtual bool Reset() = 0;
  virtual uint64_t Count() = 0;
  // (device << 32 | seq) per message received, and latencies when asked.
  virtual std::vector<uint64_t> Arrivals() = 0;
  virtual std::vector<uint64_t> LatencySample(uint64_t fromNs) = 0;
};

class StubSink final : public Sink {
 public:
  StubSink(const std::string& stub, std::string function)
      : http_(stub), function_(std::move(function)) {}
  // Only HTTP 200 counts as a successful reset of corestub's counters.
  bool Reset() override { return http_.Do("POST", "/_stub/reset", {}, "{}").status == 200; }
  uint64_t Count() override {
    // Any HTTP or JSON failure reads as 0, which Drain sees as a count that has not moved.
    auto r = http_.Do("GET", "/_stub/counters");
    if (r.status != 200) return 0;
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return 0;
    // A function with no counter yet counts as 0.
    return j["invocationsByFunction"].value(function_, uint64_t{0});
  }
  std::vector<uint64_t> Arrivals() override {
    std::vector<uint64_t> out;
    for (const auto& inv : Invocations()) {
      // Payloads without a readable stamp are skipped, so they count as neither arrived nor
      // unexpected.
      if (auto s = ReadStamp(inv.value("payload", "")))
        out.push_back(uint64_t{s->device} << 32 | s->seq);
    }
    return out;
  }
  // Corestub notes when each invocation arrived (CLOCK_MONOTONIC, like the
  // stamps): the latencies of the records it keeps.
  std::vector<uint64_t> LatencySample(uint64_t fromNs) override {
    std::vector<uint64_t> out;
    for (const auto& inv : Invocations()) {
      auto s = ReadStamp(inv.value("payload", ""));
      const uint64_t at = inv.value("receivedMonotonicNs", uint64_t{0});
      // Only invocations received at or after fromNs, the start of the measured window, are kept.
      // An arrival time earlier than the stamp's send time is dropped, so the unsigned difference
      // cannot wrap.
      if (s && at >= fromNs && at >= s->sentNs) out.push_back(at - s->sentNs);
    }
    return out;
  }

 private:
  // Fetches all records corestub kept and keeps those for this sink's function. It returns an
  // empty list on any HTTP or parse failure.
  std::vector<json> Invocations() {
    std::vector<json> out;
    auto r = http_.Do("GET", "/_stub/received");
    if (r.status != 200) return out;
    auto j = json::parse(r.body, nullptr, false);
    if (j.is_discarded()) return out;
    for (auto& inv : j["invocations"]) {
      if (inv.value("function", "") == function_) out.push_back(std::move(inv));
    }
    return out;
  }

  HttpClient http_;
  std::string function_;
};

class SubscriberSink final : public Sink {
 public:
  explicit SubscriberSink(Fleet& f) : f_(f) {}
  bool Reset() override {
    // The fleet's received total is a running count, so Count subtracts this baseline. Reset
    // cannot fail here.
    base_ = f_.Received();
    return true;
  }
  uint64_t Count() override { return f_.Received() - base_; }
  std::vector<uint64_t> Arrivals() override { return f_.TakeArrivals(); }
  // fromNs is unused: this side's latencies come from the fleet, which the caller switches on and
  // off with SetMeasuring.
  std::vector<uint64_t> LatencySample(uint64_t) override { return f_.TakeLatencies(); }

 private:
  Fleet& f_;
  uint64_t base_ = 0;
};

// Waits until the sink has counted `want` or its count stopped moving for
// `quiet`; returns the count and when it last moved.
std::pair<uint64_t, uint64_t> Drain(Sink& sink, uint64_t want, milliseconds quiet,
                                    milliseconds limit) {
  // Polls every 20 ms. The loop stops when the count reaches want, when it has not changed for
  // longer than quiet, or when limit has passed since start. With want=1000 and the count stuck at
  // 990 for more than 3 s, it returns {990, time the count became 990}. If the count already
  // reaches want, the loop never runs and movedAt is about the start.
  const uint64_t start = MonotonicNs();
  uint64_t last = sink.Count();
  uint64_t movedAt = MonotonicNs();
  while (last < want) {
    std::this_thread::sleep_for(milliseconds(20));
    const uint64_t now = MonotonicNs();
    const uint64_t c = sink.Count();
    if (c != last) {
      last = c;
      movedAt = now;
    } else if (now - movedAt > static_cast<uint64_t>(quiet.count()) * 1000000ull) {
      break;
    }
    if (now - start > static_cast<uint64_t>(limit.count()) * 1000000ull) break;
  }
  return {last, movedAt};
}

// ---- commands --------------------------------------------------------------

int CmdConnect(const Args& a) {
  Fleet f(FleetFrom(a));
  // Plans with only a client id: these devices connect and neither publish nor subscribe.
  for (const auto& id : DeviceIds(a)) f.Add(ConnPlan{.clientId = id});
  const auto report = f.Connect(milliseconds(static_cast<int64_t>(a.Num("timeout", 180) * 1000)));
  json out = {{"connect", ConnectJson(report)}};
  std::cout << out.dump() << std::endl;
  // Held until the caller has looked at the server; then whatever the
  // server closed in the meantime is reported.
  std::string line;
  // Blocks until a line or end of input on standard input. Whatever the server closed meanwhile
  // then shows in Dropped.
  std::getline(std::cin, line);
  std::cout << json{{"dropped", f.Dropped()}}.dump() << std::endl;
  f.Close();
  return 0;
}

int CmdPublish(const Args& a) {
  Fleet f(FleetFrom(a));
  const std::string sinkKind = a.Str("sink", "corestub");
  std::unique_ptr<Sink> sink;
  json out;
  if (sinkKind == "subscriber") {
    // The subscriber is planned and connected before any device is added, so it is connected
    // before publishing starts.
    f.Add(ConnPlan{.clientId = a.Str("subscriber-id", "bench-router"),
                   .subscribe = a.Str("filter", "#")});
    const auto r = f.Connect(milliseconds(30000));
    // The subscriber is the only plan at this point, so anything other than exactly one connection
    // means it failed.
    if (r.connected != 1) {
      std::cout << json{{"error", "subscriber: " + r.firstError}}.dump() << std::endl;
      return 1;
    }
    sink = std::make_unique<SubscriberSink>(f);
  } else {
    sink = std::make_unique<StubSink>(a.Str("stub", "127.0.0.1:8000"), a.Str("function"));
  }
  const auto ids = DeviceIds(a);
  // 0 selects the timed mode (--warmup, then --seconds). A positive count makes each device send
  // that many messages.
  const auto count = static_cast<uint64_t>(a.Num("count", 0));
  for (uint32_t i = 0; i < ids.size(); ++i) {
    f.Add(ConnPlan{.clientId = ids[i],
                   .index = i,
                   .publish = PublishKind::kOwn,
                   .topic = a.Str("topic-prefix", "bench/d2r/") + ids[i],
                   .payloadSize = static_cast<size_t>(a.Num("size", 100)),
                   .rate = a.Num("rate", 0),
                   .count = count});
  }
  const auto report = f.Connect(milliseconds(120000));
  out["connect"] = ConnectJson(report);
  // Reset after the devices connect and before Run, so the count starts at this run's first
  // publish.
  if (!sink->Reset()) {
    std::cout << json{{"error", "cannot reset the sink"}}.dump() << std::endl;
    return 1;
  }
  const bool latency = a.Has("latency");
  const bool verify = a.Has("verify");
  const bool subscriber = sinkKind == "subscriber";
  // Arrival recording is needed only with the subscriber sink. The corestub sink reads arrivals
  // back from corestub's own records.
  f.SetRecording(verify && subscriber);

  f.Run();
  uint64_t t0 = MonotonicNs(), c0 = 0, s0 = 0;
  double rate = 0;
  // Timed mode: after the warmup, baselines c0 and s0 are taken, then the window is measured. For
  // example, 50000 arrivals in a 5 s window give 10000 per second.
  if (count == 0) {
    std::this_thread::sleep_for(milliseconds(static_cast<int64_t>(a.Num("warmup", 1) * 1000)));
    // The fleet records latencies only within the window. The corestub sink instead filters its
    // records by t0.
    f.SetMeasuring(latency && subscriber);
    t0 = MonotonicNs();
    c0 = sink->Count();
    s0 = f.Sent();
    std::this_thread::sleep_for(milliseconds(static_cast<int64_t>(a.Num("seconds", 5) * 1000)));
    const uint64_t c1 = sink->Count();
    const uint64_t t1 = MonotonicNs();
    const uint64_t s1 = f.Sent();
    f.SetMeasuring(false);
    rate = static_cast<double>(c1 - c0) / Seconds(t0, t1);
    out["window"] = {{"seconds", Seconds(t0, t1)},
                     {"arrived", c1 - c0},
                     {"sent", s1 - s0},
                     {"sentPerSecond", static_cast<double>(s1 - s0) / Seconds(t0, t1)}};
    if (latency) out["latency"] = LatencyJson(Summarize(sink->LatencySample(t0)));
    // Sending stops before Drain, so the sent total read next is final.
    f.StopSending(milliseconds(30000));
  } else {
    f.SetMeasuring(latency && subscriber);
    if (!f.WaitPublished(milliseconds(static_cast<int64_t>(a.Num("timeout", 120) * 1000)))) {
      out["error"] = "publishing did not finish in time";
    }
  }
  const uint64_t sent = f.Sent();
  // Waits for every sent message to be counted, giving up after 3 s without progress or 60 s in
  // all.
  const auto [arrived, lastAt] = Drain(*sink, sent, milliseconds(3000), milliseconds(60000));
  if (count > 0) {
    // Count mode: the rate runs from t0, just after Run, to the last counted arrival. 10000
    // arrived with the last at 2 s gives 5000 per second.
    rate = static_cast<double>(arrived) / Seconds(t0, lastAt);
    if (latency) out["latency"] = LatencyJson(Summarize(sink->LatencySample(t0)));
  }
  f.SetMeasuring(false);
  out["sent"] = sent;
  out["arrived"] = arrived;
  out["perSecond"] = rate;
  out["drainSeconds"] = Seconds(t0, lastAt);
  out["dropped"] = f.Dropped();
  // Compares how many each device index sent with the stamps that arrived, giving counts of lost,
  // duplicated and unexpected messages.
  if (verify) out["verify"] = TallyJson(Compare(f.SentPerIndex(ids.size()), sink->Arrivals()));
  f.Close();
  std::cout << out.dump() << std::endl;
  return 0;
}

// JSON {"custom":{"subject":...,"deviceId":...}} base64-encoded. It is sent as the work item's
// clientContext and as the invoke header.
std::string ContextFor(const std::string& deviceId, const std::string& subject) {
  json ctx = {{"custom", {{"subject", subject}, {"deviceId", deviceId}}}};
  return commons::text::Base64Encode(ctx.dump());
}

int CmdRoute(const Args& a) {
  Fleet f(FleetFrom(a));
  const auto ids = DeviceIds(a);
  const std::string via = a.Str("via", "corestub");
  const std::string prefix = a.Str("topic-prefix", "bench/r2d/");
  const auto items = static_cast<uint64_t>(a.Num("items", 10000));
  const auto size = static_cast<size_t>(a.Num("size", 100));
  for (uint32_t i = 0; i < ids.size(); ++i) {
    // Devices subscribe to their own topic only on the MQTT path. On the corestub path they
    // subscribe to nothing and still count what they receive.
    f.Add(ConnPlan{
        .clientId = ids[i], .index = i, .subscribe = via == "mqtt" ? prefix + ids[i] : ""});
  }
  json out;
  out["connect"] = ConnectJson(f.Connect(milliseconds(120000)));
  // Arrivals must be recorded for the Tally at the end.
  f.SetRecording(true);
  const uint64_t t0 = MonotonicNs();
  uint64_t queuedAt = 0, receivedWhenQueued = 0;
  if (via == "mqtt") {
    // One publisher, planned after the devices are connected, sends items round-robin over their
    // ids. Connect is called again for it.
    auto targets = std::make_shared<const std::vector<std::string>>(ids);
    f.Add(ConnPlan{.clientId = "bench-router",
                   .publish = PublishKind::kRoundRobin,
                   .topicPrefix = prefix,
                   .targetIds = targets,
                   .payloadSize = size,
                   .count = items});
    f.Connect(milliseconds(30000));
    f.Run();
    f.WaitPublished(milliseconds(120000));
  } else {
    // Queued from a few connections at once, so that queueing is over soon
    // and most of the run measures the gateway alone.
    const std::string stub = a.Str("stub", "127.0.0.1:8000");
    const std::string function = a.Str("function");
    // Item k is queued by thread k mod 4 and is stamped for device k mod n with seq k / n. With 10
    // devices, item 23 goes to device 3 with seq 2 and is queued by thread 3.
    constexpr uint64_t kQueuers = 4;
    std::vector<std::thread> queuers;
    // One error slot per thread, so the threads share no writable state. A thread stops at its
    // first failure while the others go on, and the last error found is the one reported.
    std::vector<std::string> errors(kQueuers);
    for (uint64_t q = 0; q < kQueuers; ++q) {
      queuers.emplace_back([&, q] {
        HttpClient http(stub);
        for (uint64_t k = q; k < items; k += kQueuers) {
          const Stamp s{static_cast<uint32_t>(k % ids.size()),
                        static_cast<uint32_t>(k / ids.size()), MonotonicNs()};
          json body = {{"function", function},
                       {"payload", MakePayload(s, size)},
                       {"clientContext", ContextFor(ids[s.device], "bench/r2d")}};
          auto r =
              http.Do("POST", "/_stub/work", {{"Content-Type", "application/json"}}, body.dump());
          if (r.status != 200) {
            errors[q] =
                "queueing a work item: " + (r.error.empty() ? std::to_string(r.status) : r.error);
            return;
          }
        }
      });
    }
    for (auto& t : queuers) t.join();
    for (const auto& e : errors) {
      if (!e.empty()) out["error"] = e;
    }
    // Taken after every queueing thread has joined. Items received by then arrived while queueing
    // was still going on.
    queuedAt = MonotonicNs();
    receivedWhenQueued = f.Received();
    out["queuedPerSecond"] = static_cast<double>(items) / Seconds(t0, queuedAt);
  }
  // Arrivals end when every item is in, or nothing moved for three seconds.
  uint64_t last = f.Received(), movedAt = MonotonicNs();
  // No overall limit: the loop ends when every item arrived or nothing arrived for 3 s.
  while (last < items && MonotonicNs() - movedAt < 3000000000ull) {
    std::this_thread::sleep_for(milliseconds(20));
    if (f.Received() != last) {
      last = f.Received();
      movedAt = MonotonicNs();
    }
  }
  std::vector<uint32_t> expected(ids.size(), 0);
  // The same spread the queuers and round-robin use: 25 items over 10 devices give 3 each to
  // devices 0-4 and 2 each to devices 5-9.
  for (uint64_t k = 0; k < items; ++k) ++expected[k % ids.size()];
  const uint64_t first = f.FirstArrivalNs(), lastNs = f.LastArrivalNs();
  out["arrived"] = last;
  // N arrivals span N-1 gaps from the first to the last, so 1001 arrivals over 2 s give 500 per
  // second. With fewer than two arrivals there is no span.
  out["perSecond"] = last > 1 ? static_cast<double>(last - 1) / Seconds(first, lastNs) : 0.0;
  // Only on the corestub path, where queuedAt is set.
  if (queuedAt > 0 && lastNs > queuedAt) {
    // After the last item was queued: the gateway's work loop alone.
    out["afterQueuedPerSecond"] =
        static_cast<double>(last - receivedWhenQueued) / Seconds(queuedAt, lastNs);
    out["arrivedWhileQueueing"] = receivedWhenQueued;
  }
  out["verify"] = TallyJson(Compare(expected, f.TakeArrivals()));
  out["dropped"] = f.Dropped();
  f.Close();
  std::cout << out.dump() << std::endl;
  return 0;
}

// One HTTP client for the IPC measurements: the tool's bare one, or the
// gateway's own (commons/http), to tell the design's limit from the client's.
class Ipc {
 public:
  Ipc(const std::string& stub, const std::string& kind)
      : bare_(stub), base_("http://" + stub), gateway_(kind == "gateway") {
    // The gateway's HTTP library is initialised only when it is the one measured.
    if (gateway_) commons::http::Init();
  }
  // Status and the X-Uvq-InvocationId header of the answer.
  std::pair<int, std::string> Do(const std::string& method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body = {}) {
    if (!gateway_) {
      auto r = bare_.Do(method, path, headers, body);
      const std::string* id = r.Header("X-Uvq-InvocationId");
      // A missing invocation id becomes an empty string, which CmdSerial treats as the end of
      // work.
      return {r.status, id ? *id : ""};
    }
    commons::http::HTTPRequest req;
    req.method = method;
    req.url = commons::http::ParseURL(base_ + path).value;
    for (const auto& [n, v] : headers) req.header.SetAsGiven(n, v);
    req.body = std::make_shared<commons::http::BytesReader>(body);
    auto r = commons::http::DefaultHTTPClient()->RoundTrip(req);
    // A transport error becomes status 0, the same status the bare client gives a failed request.
    if (r.err) return {0, ""};
    return {r.value->statusCode, r.value->header.Get("X-Uvq-InvocationId")};
  }

 private:
  HttpClient bare_;
  std::string base_;
  bool gateway_;
};

// The same number of work round trips (GET the next item, POST its result)
// as the gateway makes, by a bare loop on one kept-alive connection.
int CmdSerial(const Args& a) {
  const std::string stub = a.Str("stub", "127.0.0.1:8000");
  // Items are queued over this separate bare client whatever --client says. Only the round trips
  // use the chosen client.
  HttpClient http(stub);
  Ipc ipc(stub, a.Str("client", "bare"));
  const std::string function = a.Str("function", "bench-serial");
  const std::string path = "/2016-11-01/functions/" + function + "/work";
  const auto items = static_cast<uint64_t>(a.Num("items", 10000));
  const auto size = static_cast<size_t>(a.Num("size", 100));
  // Every item is queued before the clock starts, so the time covers only the GET and POST round
  // trips. Each payload is stamped device 0 with seq k and send time 0.
  for (uint64_t k = 0; k < items; ++k) {
    json body = {{"function", function},
                 {"payload", MakePayload(Stamp{0, static_cast<uint32_t>(k), 0}, size)},
                 {"clientContext", ContextFor("dev00000", "bench/r2d")}};
    if (http.Do("POST", "/_stub/work", {}, body.dump()).status != 200) {
      std::cout << json{{"error", "cannot queue work items"}}.dump() << std::endl;
      return 1;
    }
  }
  const uint64_t t0 = MonotonicNs();
  uint64_t done = 0;
  for (; done < items; ++done) {
    auto [status, id] = ipc.Do("GET", path, {});
    // Stops at the first GET without 200 or without an invocation id. The exit status is then 1,
    // because done is less than items.
    if (status != 200 || id.empty()) break;
    // The result is posted with the id from the GET, so corestub can match it to the item.
    if (ipc.Do("POST", path, {{"X-Uvq-InvocationId", id}}).first != 200) break;
  }
  const double secs = Seconds(t0, MonotonicNs());
  std::cout << json{{"items", done},
                    {"seconds", secs},
                    {"perSecond", static_cast<double>(done) / secs}}
                   .dump()
            << std::endl;
  return done == items ? 0 : 1;
}

// Event invocations from many threads at once, each with its own kept-alive
// connection: what an IPC client can push through corestub on this machine.
int CmdInvoke(const Args& a) {
  const std::string stub = a.Str("stub", "127.0.0.1:8000");
  const std::string kind = a.Str("client", "bare");
  const std::string path = "/2016-11-01/functions/" + a.Str("function", "bench-invoke");
  const int threads = static_cast<int>(a.Num("connections", 100));
  const auto seconds = a.Num("seconds", 3);
  // Every request sends the same payload, built once from an all-zero stamp.
  const std::string payload = MakePayload(Stamp{}, static_cast<size_t>(a.Num("size", 100)));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Uvq-Invocation-Type", "Event"},
      {"X-Uvq-Client-Context", ContextFor("dev00000", "bench/d2r")}};
  // Relaxed counters are enough: they are read only after the joins, and the joins order every
  // worker's increments before those reads.
  std::atomic<uint64_t> done{0}, failed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  // Taken before the threads start, so the measured seconds include starting them and opening
  // their connections.
  const uint64_t t0 = MonotonicNs();
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      // One client per thread gives each thread its own kept-alive connection.
      Ipc ipc(stub, kind);
      while (!stop.load(std::memory_order_relaxed)) {
        // Only 202 counts as an accepted Event invocation. Any other status, including 0 for a
        // transport error, counts as failed.
        if (ipc.Do("POST", path, headers, payload).first == 202) {
          done.fetch_add(1, std::memory_order_relaxed);
        } else {
          failed.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  std::this_thread::sleep_for(milliseconds(static_cast<int64_t>(seconds * 1000)));
  stop.store(true);
  for (auto& t : workers) t.join();
  const double secs = Seconds(t0, MonotonicNs());
  std::cout << json{{"invocations", done.load()},
                    {"failed", failed.load()},
                    {"seconds", secs},
                    {"perSecond", static_cast<double>(done.load()) / secs}}
                   .dump()
            << std::endl;
  return failed.load() == 0 ? 0 : 1;
}

}  // namespace
}  // namespace benchload

int main(int argc, char** argv) {
  using namespace benchload;
  Args a;
  // Arguments are parsed before the command is checked, so a bad option fails even for an unknown
  // command.
  if (argc < 2 || !Parse(argc, argv, a)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // Writing to a socket the server has closed then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  const std::string cmd = argv[1];
  // Exceptions, such as std::stod on a non-numeric option, end the run with status 1 and a message
  // on standard error.
  try {
    if (cmd == "connect") return CmdConnect(a);
    if (cmd == "publish") return CmdPublish(a);
    if (cmd == "route") return CmdRoute(a);
    if (cmd == "serial") return CmdSerial(a);
    if (cmd == "invoke") return CmdInvoke(a);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "devload: %s\n", e.what());
    return 1;
  }
  // Reached only when argv[1] names no command.
  std::fputs(kUsage, stderr);
  return 2;
}
