// corestub: serves the local IPC interface and the local log service on
// loopback, standing in for the platform's core runtime.
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/corestub/server.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: corestub [--host ADDRESS] [--port N] [--keep N] [--threads N] [--lean]\n"
               "                [--lean-logs] [--stall-logs]\n"
               "  --host  IPv4 address to listen on (default 127.0.0.1)\n"
               "  --port  TCP port, 0 for any free one (default 8000)\n"
               "  --keep  records of each kind kept for /_stub/received (default 10000)\n"
               "  --threads  event loops sharing the port (default 1)\n"
               "  --lean  record nothing for /_stub/received, only count (benchmarks)\n"
               "  --lean-logs  the same for the log service alone: batches are counted, not parsed\n"
               "  --stall-logs  read every log-service request and never answer it\n");
}

// Accepts only a whole decimal number in 0..max. For example, "12x", "" and "-1" fail, as does any
// value past max or past long's range, which strtol reports through errno.
bool ParseNumber(const char* s, long max, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(s, &end, 10);
  return errno == 0 && end != s && *end == '\0' && out >= 0 && out <= max;
}

}  // namespace

int main(int argc, char** argv) {
  corestub::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long n = 0;
    // A flag with a missing or invalid value falls through to Usage, so "--port 70000" exits with
    // status 2.
    if (arg == "--host" && i + 1 < argc) {
      options.host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc && ParseNumber(argv[i + 1], 65535, n)) {
      options.port = static_cast<int>(n);
      ++i;
    } else if (arg == "--keep" && i + 1 < argc && ParseNumber(argv[i + 1], 100000000, n)) {
      options.keep = static_cast<size_t>(n);
      ++i;
    } else if (arg == "--lean") {
      options.lean = true;
    } else if (arg == "--lean-logs") {
      options.leanLogs = true;
    } else if (arg == "--stall-logs") {
      options.stallLogs = true;
    } else if (arg == "--threads" && i + 1 < argc && ParseNumber(argv[i + 1], 64, n) && n > 0) {
      options.threads = static_cast<int>(n);
      ++i;
    } else {
      Usage();
      return 2;
    }
  }

  // Block the stop signals before the loop thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Threads started later by Start inherit this mask, so SIGINT and SIGTERM are delivered only to
  // the sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  // A write to a closed peer then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  corestub::Server server(options);
  if (auto err = server.Start()) {
    std::fprintf(stderr, "corestub: %s\n", err.Text().c_str());
    return 1;
  }
  std::printf("corestub listening on %s\n", server.BaseUrl().c_str());
  // Flushed so that a reader of a piped stdout sees the address at once.
  std::fflush(stdout);
  int sig = 0;
  // Blocks until either stop signal arrives; the server is then stopped before the process exits.
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
