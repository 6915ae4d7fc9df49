// What the local log-service appender costs the thread that logs: CPU per
// record (formatting, batching, and its share of the PutLogEvents sends)
// and bytes on the wire per record, against an in-process stand-in.
//   appender_bench [--records N] [--threads T]
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "logging/skylantern.h"
#include "tools/corestub/server.h"

namespace {

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  long records = 200000;
  int threads = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--records")) {
      records = std::max(1L, std::atol(argv[i + 1]));
    } else if (!std::strcmp(argv[i], "--threads")) {
      threads = std::max(1, std::atoi(argv[i + 1]));
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  corestub::Options options;
  options.port = 0;
  corestub::Server stub(options);
  if (auto err = stub.Start()) {
    std::fprintf(stderr, "stand-in: %s\n", err.Text().c_str());
    return 1;
  }
  setenv("KVO_CONTAINER_AUTHORIZATION_TOKEN", "bench-token", 1);
  const std::string endpoint =
      stub.BaseUrl().substr(std::string("http://").size()) + "/2016-11-01/skylantern/logs";
  auto made =
      logging::NewSkylanternAppender("DuskwillowSystem", "linkage_warden", {.endpoint = endpoint});
  if (made.err) {
    std::fprintf(stderr, "appender: %s\n", made.err.Text().c_str());
    return 1;
  }
  auto& appender = *made.value;

  // The line the gateway logs for every device message.
  const std::string message =
      "Publishing message from client/dev00042 with topic sensors/dev00042/temperature to "
      "krn:kvo:tessel:::function:Router";
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (long i = 0; i < records / threads; ++i) {
        appender.LogAppend(
            {logging::LogLevel::kInfo, std::chrono::system_clock::now(), "", 0, message});
      }
    });
  }
  for (auto& w : workers) w.join();
  appender.Close();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuSeconds() - cpu0;

  size_t bytes = 0, events = 0;
  for (const auto& b : stub.LogBatches()) {
    bytes += b.body.size();
    events += b.events.size();
  }
  const long total = records / threads * threads;
  std::printf("records %ld, threads %d, batches %zu, events received %zu\n", total, threads,
              stub.LogBatches().size(), events);
  std::printf("wall per record %.2f us, process CPU per record %.2f us (stand-in included)\n",
              wall / total * 1e6, cpu / total * 1e6);
  std::printf("line %zu bytes, body bytes per record %.1f\n", message.size() + 7,
              events ? static_cast<double>(bytes) / events : 0.0);
  return events == static_cast<size_t>(total) ? 0 : 1;
}
