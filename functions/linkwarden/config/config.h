#pragma once

#include <cstdint>
#include <string>

// The gateway's shared settings. Each is written once on the main task before
// any task that reads it starts, and only read afterwards, so none needs a lock.
namespace linkwarden::config {

// Sets LoggerName; runs before any gateway package takes its logger.
void Init();

// MY_FUNCTION_KRN, or "link_warden" when that is unset or empty.
const std::string& LoggerName();
// The router function's resource name, from ROUTER_FUNCTION_KRN.
const std::string& RouterFunctionKrn();
// PEM files of the server certificate chain and its private key.
const std::string& ServerCertPath();
const std::string& ServerKeyPath();
// The application protocol the TLS listener offers: "mqtt".
const std::string& ProtocolName();
int64_t MqttPort();

void SetRouterFunctionKrn(std::string krn);
void SetServerSettings(std::string certPath, std::string keyPath, std::string protocolName, int64_t port);

}  // namespace linkwarden::config
