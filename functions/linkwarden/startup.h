#pragma once

#include <string>
#include <vector>

#include "functions/linkwarden/mqtt/server.h"

namespace linkwarden {

// The process-wide state every later step relies on, made in a fixed order:
// the settings (logger name) first, then each package's logger and tables.
void InitPackages();

struct StartUpResult {
  mqtt::ClientCerts thingFingerprints;
  int64_t mqttPort = 0;
};

struct StartUpOptions {
  // Off only in the benchmark that measures what the log output costs.
  bool logOutput = true;
};

// Environment, group document, fingerprint table and command line. Every
// failure ends the process (FATAL: status 1; bad command line: status 2).
StartUpResult startUp(const std::string& program, const std::vector<std::string>& args,
                      StartUpOptions options = {});

// Starts the function runtime and the MQTT server, then waits for the
// server's done signal, sends what the log output holds and ends the process
// with status 0.
[[noreturn]] void runMain(StartUpResult start);

}  // namespace linkwarden
