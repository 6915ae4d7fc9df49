/*
 * Keeps the gateway's settings in one process-wide struct behind free functions. Init fills the
 * logger name from the environment, the two setters fill the router and server fields, and every
 * getter returns a reference into that same struct.
 */
#include "functions/linkwarden/config/config.h"

#include "logging/utils/utils.h"

namespace linkwarden::config {
namespace {

struct Settings {
  std::string loggerName;
  std::string routerFunctionKrn;
  std::string serverCertPath;
  std::string serverKeyPath;
  std::string protocolName;
  int64_t mqttPort = 0;
};

// The struct is created on first use and never deleted, so references from the getters stay valid
// even while static objects are destroyed at exit.
Settings& settings() {
  static Settings* s = new Settings;
  return *s;
}

}  // namespace

void Init() { settings().loggerName = logging::utils::GetLoggerNameFromFunctionKrnEnvVar("link_warden"); }

const std::string& LoggerName() { return settings().loggerName; }
const std::string& RouterFunctionKrn() { return settings().routerFunctionKrn; }
const std::string& ServerCertPath() { return settings().serverCertPath; }
const std::string& ServerKeyPath() { return settings().serverKeyPath; }
const std::string& ProtocolName() { return settings().protocolName; }
int64_t MqttPort() { return settings().mqttPort; }

void SetRouterFunctionKrn(std::string krn) { settings().routerFunctionKrn = std::move(krn); }

void SetServerSettings(std::string certPath, std::string keyPath, std::string protocolName, int64_t port) {
  Settings& s = settings();
  s.serverCertPath = std::move(certPath);
  s.serverKeyPath = std::move(keyPath);
  s.protocolName = std::move(protocolName);
  s.mqttPort = port;
}

}  // namespace linkwarden::config
