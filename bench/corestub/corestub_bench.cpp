// Invocations per second that the corestub serves through the gateway's
// IPC client and the HTTP client below it, over N threads with keep-alive
// connections.
//   corestub_bench [--url http://127.0.0.1:8000] [--threads N] [--seconds S] [--type
//   Event|RequestResponse]
// Without --url an in-process stub on a free port is measured.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ipcclient/ipcclient.h"
#include "tools/corestub/server.h"

// Measures how many work items per second the gateway's IPC client posts, using a set number of
// threads that share one client for a fixed time. It targets either a given URL or a corestub
// server started in this process. Each worker posts the same payload in a loop until the main
// thread, after sleeping, raises the stop flag. The successes, the failures and the rate over the
// measured wall time are then printed. The exit status is 1 when any post failed.
int main(int argc, char** argv) {
  std::string url;
  int threads = 8;
  double seconds = 3;
  std::string type = "Event";
  // Options are read as flag-value pairs, so a flag given last without a value is ignored rather
  // than rejected.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--url"))
      url = argv[i + 1];
    else if (!std::strcmp(argv[i], "--threads"))
      threads = std::max(1, std::atoi(argv[i + 1]));
    else if (!std::strcmp(argv[i], "--seconds"))
      seconds = std::min(60.0, std::max(0.1, std::atof(argv[i + 1])));
    else if (!std::strcmp(argv[i], "--type"))
      type = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  ipcclient::Init();
  std::unique_ptr<corestub::Server> local;
  if (url.empty()) {
    corestub::Options options;
    // Port 0 lets the system choose a free port, which BaseUrl then reports as the URL to post to.
    options.port = 0;
    options.keep = 1000;
    local = std::make_unique<corestub::Server>(options);
    if (auto err = local->Start()) {
      std::fprintf(stderr, "corestub: %s\n", err.Text().c_str());
      return 1;
    }
    url = local->BaseUrl();
  }
  const std::string function = "krn:kvo:tessel:::function:Bench";
  const std::string text(200, 'p');  // about a small device message
  const std::vector<uint8_t> payload(text.begin(), text.end());
  const std::string clientContext =
      "eyJjdXN0b20iOnsic291cmNlIjoiY2xpZW50L2RldiIsInN1YmplY3QiOiJ0L2EifX0=";

  std::atomic<bool> stop{false};
  // Relaxed ordering is enough because the counters are read only after every worker has been
  // joined.
  std::atomic<uint64_t> ok{0}, failed{0};
  std::vector<std::thread> workers;
  const std::shared_ptr<ipcclient::Client> ipc = ipcclient::NewClient(url, "token");
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        auto r = ipc->PostWorkItem(function, clientContext, type, payload);
        (r.err ? failed : ok).fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  // The time runs from before the threads were spawned until after they were joined, so the rate
  // divides by slightly more than the posting time.
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s invocations over %d threads: %llu in %.2f s = %.0f/s (%llu failed)\n",
              type.c_str(), threads, static_cast<unsigned long long>(ok.load()), took,
              static_cast<double>(ok.load()) / took,
              static_cast<unsigned long long>(failed.load()));
  return failed.load() == 0 ? 0 : 1;
}
