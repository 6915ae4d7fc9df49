// The gateway with no log output: bench/run's baseline for what sending every
// record to the local log service costs a device message.
#include <string>
#include <vector>

#include "functions/linkwarden/startup.h"

int main(int argc, char** argv) {
  linkwarden::InitPackages();
  const std::vector<std::string> args(argv + 1, argv + argc);
  linkwarden::runMain(linkwarden::startUp(argc > 0 ? argv[0] : "linkwarden", args,
                                          {.logOutput = false}));
}
