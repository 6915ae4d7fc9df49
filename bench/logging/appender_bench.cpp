// What the local log-service appender costs the thread that logs: CPU per
// record (formatting, batching, and its share of the PutLogEvents sends)
// and bytes on the wire per record. A first pass against a recording
// stand-in checks that every record arrives and measures the bytes; the
// timed pass runs against a stand-in that only counts, so that parsing the
// batches is not charged to the appender.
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

// The line the gateway logs for every device message.
const std::string kMessage =
    "Publishing message from client/dev00042 with topic sensors/dev00042/temperature to "
    "krn:kvo:tessel:::function:Router";

struct Pass {
  double wall = 0, cpu = 0;
};

// Logs `records` lines from `threads` threads through a fresh appender to
// `stub`, then closes it (which sends the rest).
Pass Run(corestub::Server& stub, long records, int threads) {
  const std::string endpoint =
      stub.BaseUrl().substr(std::string("http://").size()) + "/2016-11-01/skylantern/logs";
  auto made =
      logging::NewSkylanternAppender("DuskwillowSystem", "linkage_warden", {.endpoint = endpoint});
  if (made.err) {
    std::fprintf(stderr, "appender: %s\n", made.err.Text().c_str());
    std::exit(1);
  }
  auto& appender = *made.value;
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (long i = 0; i < records / threads; ++i) {
        appender.LogAppend(
            {logging::LogLevel::kInfo, std::chrono::system_clock::now(), "", 0, kMessage});
      }
    });
  }
  for (auto& w : workers) w.join();
  appender.Close();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          CpuSeconds() - cpu0};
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
  setenv("KVO_CONTAINER_AUTHORIZATION_TOKEN", "bench-token", 1);
  const long total = records / threads * threads;

  corestub::Options recording;
  recording.port = 0;
  recording.keep = 1000;
  corestub::Server checked(recording);
  corestub::Options counting = recording;
  counting.leanLogs = true;
  corestub::Server lean(counting);
  for (auto* s : {&checked, &lean}) {
    if (auto err = s->Start()) {
      std::fprintf(stderr, "stand-in: %s\n", err.Text().c_str());
      return 1;
    }
  }

  const long checkedRecords = std::min(total, 50000L) / threads * threads;
  Run(checked, checkedRecords, threads);
  size_t bytes = 0, events = 0;
  for (const auto& b : checked.LogBatches()) {
    bytes += b.body.size();
    events += b.events.size();
  }
  const Pass timed = Run(lean, total, threads);

  std::printf("records %ld, threads %d, batches %llu\n", total, threads,
              static_cast<unsigned long long>(lean.GetCounters().logBatches));
  std::printf("wall per record %.2f us, process CPU per record %.2f us\n", timed.wall / total * 1e6,
              timed.cpu / total * 1e6);
  std::printf("line %zu bytes, body bytes per record %.1f (checked pass: %zu of %ld arrived)\n",
              kMessage.size() + 7, events ? static_cast<double>(bytes) / events : 0.0, events,
              checkedRecords);
  return events == static_cast<size_t>(checkedRecords) ? 0 : 1;
}
