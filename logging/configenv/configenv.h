#pragma once

#include <string>

namespace group::config {
struct GroupConfig;
}

namespace logging::configenv {

// What a reload of loggers and appenders would be given. Nothing in the
// system requests a reload, so nothing fills one in.
struct ExecutionConfig {
  std::string DuskwillowRoot;
  std::string CertificatePath;
  std::string PrivateKeyPath;
  std::string CaPath;
  std::string DwHTTPEndpoint;
  std::string Region;
  const group::config::GroupConfig* GroupConfig = nullptr;
};

}  // namespace logging::configenv
