// isolation: devices against a gateway whose IPC server has gone silent.
// The tool is that IPC server (it accepts and never answers), loads the
// gateway until every device has a forward waiting, then times what must
// not wait behind those forwards: a new device's CONNACK, a take-over and
// another device's PINGREQ, and reads the gateway's memory. Then it answers
// again and checks that every message arrives once, in order per device.
//
//   isolation --port 8883 --cert F --key F --devices N [--messages M]
//             [--ipc-port 8000] [--threads T] [--limit-ms 1000]
//
// It prints {"listening":...} once the IPC port is open, reads the
// gateway's process id from standard input, prints one JSON line with what it
// measured, and ends when standard input ends (exit status 0 when every check
// passed).
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bench/load/fleet.h"
#include "bench/load/probe.h"
#include "bench/load/silentipc.h"
#include "bench/load/stamp.h"

namespace benchload {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::map<std::string, std::string> ParseArgs(int argc, char** argv) {
  std::map<std::string, std::string> a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.starts_with("--")) a[k.substr(2)] = argv[i + 1];
  }
  return a;
}

long Num(const std::map<std::string, std::string>& a, const std::string& k, long def) {
  auto it = a.find(k);
  return it == a.end() ? def : std::stol(it->second);
}

// How many of the process's TCP connections from the given peer ports to
// serverPort it still holds after the peer closed them (CLOSE_WAIT). Read from
// the connections themselves: a count of open files would also move with the
// gateway's own short-lived sockets, such as a log upload.
size_t HeldAfterPeerClosed(long pid, int serverPort, const std::set<int>& peerPorts) {
  // "0100007F:20FB" -> 8443
  auto port = [](const std::string& address) {
    const size_t colon = address.find(':');
    return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
  };
  constexpr const char* kCloseWait = "08";
  size_t held = 0;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      if (state == kCloseWait && port(local) == serverPort && peerPorts.count(port(remote)) != 0)
        ++held;
    }
  }
  return held;
}

// VmRSS (KiB) and Threads of a process.
std::pair<long, long> MemoryAndThreads(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  long rss = 0, threads = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
    if (line.starts_with("Threads:")) threads = std::stol(line.substr(8));
  }
  return {rss, threads};
}

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool WaitFor(const std::function<bool()>& done, milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

std::string DeviceId(long i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "dev%05ld", i);
  return buf;
}

// Per device, the sequence numbers must arrive in increasing order.
uint64_t OutOfOrder(const std::vector<uint64_t>& arrivals) {
  std::map<uint32_t, int64_t> last;
  uint64_t bad = 0;
  for (uint64_t a : arrivals) {
    const auto device = static_cast<uint32_t>(a >> 32);
    const auto seq = static_cast<int64_t>(a & 0xffffffffu);
    auto [it, fresh] = last.emplace(device, seq);
    if (!fresh) {
      if (seq <= it->second) ++bad;
      it->second = seq;
    }
  }
  return bad;
}

mqttcodec::Publish Stamped(uint32_t device, uint32_t seq, std::string& payload) {
  payload = MakePayload(Stamp{device, seq, MonotonicNs()}, 64);
  mqttcodec::Publish p;
  p.topic = "iso/probe";
  p.payload = mqttcodec::AsBytes(payload);
  return p;
}

int Run(int argc, char** argv) {
  const auto a = ParseArgs(argc, argv);
  const int port = static_cast<int>(Num(a, "port", 8883));
  const long n = Num(a, "devices", 2000);
  const long m = Num(a, "messages", 3);
  const auto limit = milliseconds(Num(a, "limit-ms", 1000));
  const std::string cert = a.count("cert") ? a.at("cert") : "";
  const std::string key = a.count("key") ? a.at("key") : "";
  // After the fleet: a device that stays quiet, one taken over, a newcomer,
  // and a few that leave while their forward waits.
  const long quietIdx = n, olderIdx = n + 1, newIdx = n + 2, leaverIdx = n + 3;
  constexpr long kLeavers = 20;

  // Devices the gateway has dropped still get their DISCONNECT attempt.
  std::signal(SIGPIPE, SIG_IGN);
  rlimit r;
  if (getrlimit(RLIMIT_NOFILE, &r) == 0) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  SilentIpc ipc;
  std::string error;
  if (!ipc.Start(static_cast<int>(Num(a, "ipc-port", 8000)), error)) {
    std::cout << json{{"error", error}}.dump() << std::endl;
    return 2;
  }
  std::cout << json{{"listening", Num(a, "ipc-port", 8000)}}.dump() << std::endl;
  long pid = 0;
  if (!(std::cin >> pid)) return 2;

  json out = {{"devices", n}, {"messagesPerDevice", m}};
  auto fail = [&](const std::string& why) {
    out["error"] = why;
    std::cout << out.dump() << std::endl;
    return 1;
  };
  SSL_CTX* ctx = NewDeviceContext(cert, key);
  if (ctx == nullptr) return fail("cannot load the device certificate");
  const auto [rssBase, threadsBase] = MemoryAndThreads(pid);

  // Connected before the stall: one that stays quiet, one that will be taken over.
  Probe quiet, older;
  std::string payload;
  if (!quiet.Open(port, ctx) || quiet.Connect(DeviceId(quietIdx), milliseconds(10000)) != 0) {
    return fail("quiet device: " + quiet.error());
  }
  if (!older.Open(port, ctx) || older.Connect(DeviceId(olderIdx), milliseconds(10000)) != 0 ||
      !older.Send(Stamped(static_cast<uint32_t>(olderIdx), 0, payload))) {
    return fail("device to take over: " + older.error());
  }

  std::vector<std::unique_ptr<Probe>> leavers;
  for (long i = 0; i < kLeavers; ++i) {
    auto& p = leavers.emplace_back(std::make_unique<Probe>());
    if (!p->Open(port, ctx) || p->Connect(DeviceId(leaverIdx + i), milliseconds(10000)) != 0 ||
        !p->Send(Stamped(static_cast<uint32_t>(leaverIdx + i), 0, payload))) {
      return fail("leaving device: " + p->error());
    }
  }

  FleetOptions fo;
  fo.port = port;
  fo.cert = cert;
  fo.key = key;
  fo.threads = static_cast<int>(Num(a, "threads", 4));
  fo.sources = static_cast<int>(Num(a, "sources", 4));
  fo.inProgressPerThread = 64;
  Fleet fleet(fo);
  for (long i = 0; i < n; ++i) {
    fleet.Add(ConnPlan{.clientId = DeviceId(i),
                       .index = static_cast<uint32_t>(i),
                       .publish = PublishKind::kOwn,
                       .topic = "iso/" + DeviceId(i),
                       .payloadSize = 64,
                       .count = static_cast<uint64_t>(m)});
  }
  const auto connectStart = Clock::now();
  const auto report = fleet.Connect(milliseconds(180000));
  out["connected"] = report.connected;
  out["secondsToConnect"] = MsSince(connectStart) / 1000;
  if (report.connected != static_cast<uint64_t>(n)) return fail("fleet: " + report.firstError);
  const auto [rssHeld, threadsHeld] = MemoryAndThreads(pid);

  // Every device's first message goes out and waits at the silent server.
  const auto stallStart = Clock::now();
  fleet.Run();
  if (!fleet.WaitPublished(milliseconds(120000))) return fail("devices did not publish in time");
  const uint64_t inFlight = static_cast<uint64_t>(n + 1 + kLeavers);
  // A gateway that forwards only so many at once never gets there: what it
  // does to the other devices is measured all the same.
  const bool allWaiting = WaitFor([&] { return ipc.Arrived() >= inFlight; },
                                  milliseconds(1000 * Num(a, "stall-timeout-s", 60)));
  out["secondsToStall"] = MsSince(stallStart) / 1000;
  std::this_thread::sleep_for(milliseconds(300));
  const auto [rssStalled, threadsStalled] = MemoryAndThreads(pid);
  out["forwardsWaiting"] = ipc.Arrived();
  out["forwardsExpected"] = inFlight;
  out["answeredWhileStalled"] = ipc.Answered();

  // A new device.
  Probe fresh;
  auto t0 = Clock::now();
  const bool freshOpen = fresh.Open(port, ctx);
  const double handshakeMs = MsSince(t0);
  t0 = Clock::now();
  const int freshCode = freshOpen ? fresh.Connect(DeviceId(newIdx), milliseconds(10000)) : -1;
  const double connackMs = MsSince(t0);

  // Another device's PINGREQ.
  t0 = Clock::now();
  auto pong = quiet.Send(mqttcodec::Pingreq{}) ? quiet.Read(milliseconds(10000)) : std::nullopt;
  const double pingMs = MsSince(t0);
  const bool pingOk = pong && pong->type == mqttcodec::PacketType::kPingresp;

  // A take-over of a device whose forward waits.
  Probe newer;
  const bool newerOpen = newer.Open(port, ctx);
  t0 = Clock::now();
  const int takeCode = newerOpen ? newer.Connect(DeviceId(olderIdx), milliseconds(10000)) : -1;
  const double takeOverMs = MsSince(t0);
  auto bye = older.Read(milliseconds(2000));
  const bool olderGotDisconnect = bye && bye->type == mqttcodec::PacketType::kDisconnect;
  const bool olderClosed = !older.Read(milliseconds(2000)) && older.closed();

  out["stalled"] = {{"newDeviceHandshakeMs", handshakeMs},
                    {"newDeviceConnackMs", connackMs},
                    {"newDeviceCode", freshCode},
                    {"pingMs", pingMs},
                    {"pingAnswered", pingOk},
                    {"takeOverMs", takeOverMs},
                    {"takeOverCode", takeCode},
                    {"olderGotDisconnect", olderGotDisconnect},
                    {"olderClosed", olderClosed}};
  out["rssKiB"] = {{"base", rssBase}, {"held", rssHeld}, {"stalled", rssStalled}};
  out["threads"] = {{"base", threadsBase}, {"held", threadsHeld}, {"stalled", threadsStalled}};
  out["kibPerWaitingForward"] =
      static_cast<double>(rssStalled - rssHeld) / static_cast<double>(inFlight);

  // Devices whose forward waits close their connections: the gateway lets
  // go of their sockets at once.
  std::set<int> leaverPorts;
  for (auto& p : leavers) leaverPorts.insert(p->LocalPort());
  for (auto& p : leavers) p->Close();
  const bool leaversFreed =
      WaitFor([&] { return HeldAfterPeerClosed(pid, port, leaverPorts) == 0; },
              milliseconds(limit.count()));
  out["stalled"]["leaversClosedSockets"] = leaversFreed;

  // The server answers again: everything waiting goes through.
  const uint64_t total = static_cast<uint64_t>(n * m + 1 + kLeavers);
  t0 = Clock::now();
  ipc.Release();
  const bool drained = WaitFor([&] { return ipc.Answered() >= total; }, milliseconds(180000));
  out["drainSeconds"] = MsSince(t0) / 1000;
  std::this_thread::sleep_for(milliseconds(200));  // anything extra would show now
  std::vector<uint32_t> sent = fleet.SentPerIndex(static_cast<size_t>(n));
  sent.push_back(0);  // the quiet device
  sent.push_back(1);  // the one taken over
  sent.push_back(0);  // the newcomer
  for (long i = 0; i < kLeavers; ++i) sent.push_back(1);
  const auto arrivals = ipc.Arrivals();
  const Tally t = Compare(sent, arrivals);
  const uint64_t disorder = OutOfOrder(arrivals);
  out["verify"] = {
      {"expected", t.expected},     {"arrived", t.arrived},       {"lost", t.lost},
      {"duplicated", t.duplicated}, {"unexpected", t.unexpected}, {"outOfOrder", disorder}};

  std::vector<std::string> failed;
  if (freshCode != 0 || connackMs > static_cast<double>(limit.count()))
    failed.push_back("new device CONNACK");
  if (!pingOk || pingMs > static_cast<double>(limit.count())) failed.push_back("PINGREQ");
  if (takeCode != 0 || !olderGotDisconnect || !olderClosed ||
      takeOverMs > 2.0 * static_cast<double>(limit.count())) {
    failed.push_back("take-over");
  }
  if (!allWaiting) failed.push_back("forwards in flight");
  if (!leaversFreed) failed.push_back("leaving devices");
  if (!drained || t.lost || t.duplicated || t.unexpected || disorder) failed.push_back("drain");
  out["failed"] = failed;
  std::cout << out.dump() << std::endl;
  // The silent server stays until the caller has stopped the gateway, whose
  // work loop would otherwise give up on it.
  std::string rest;
  std::getline(std::cin, rest);
  fleet.Close();
  SSL_CTX_free(ctx);
  ipc.Stop();
  return failed.empty() ? 0 : 1;
}

}  // namespace
}  // namespace benchload

int main(int argc, char** argv) {
  return benchload::Run(argc, argv);
}
