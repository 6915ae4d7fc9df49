/*
 * Builds the MQTT server and records it as the current one for ReloadServer. When the listener
 * fails with a CertificateError, the stand-by listener replaces it and that error is dropped, so
 * the server still runs. Any other error is returned together with the server. The stand-by Accept
 * blocks until Close.
 */
#include "functions/linkwarden/servermanager/servermanager.h"

#include <atomic>

#include "functions/linkwarden/config/config.h"
#include "logging/logger.h"

namespace linkwarden::servermanager {
namespace {

logging::PackageLogger log{+[] { return config::LoggerName(); }};

// Written by the main task, read by the work task.
std::atomic<std::shared_ptr<mqtt::Server>>& currentServer() {
  // An atomic shared pointer, so a reload sees either no server or a whole one.
  static auto* current = new std::atomic<std::shared_ptr<mqtt::Server>>();
  return *current;
}

}  // namespace

mqtt::AcceptResult noOpListener::Accept() {
  close_.Wait();
  return {{}, commons::errors::New("NoOpListener is closed"), 0};
}

commons::errors::Error noOpListener::Close() {
  close_.Raise();
  return {};
}

commons::errors::Result<std::shared_ptr<mqtt::Server>> CreateServer(
    mqtt::ClientCerts thingFingerprints) {
  auto listener = mqtt::CreateListener();
  commons::errors::Error err = listener.err;
  // Only a certificate error is swapped for the stand-by listener; other errors keep the listener
  // as returned.
  if (err.As<mqtt::CertificateError>() != nullptr) {
    log().Error("Error reading the server certificate. Waiting for valid certificates: %s", err);
    listener.value = std::make_shared<noOpListener>();
    err = {};
  }
  auto server = std::make_shared<mqtt::Server>(listener.value, std::move(thingFingerprints));
  currentServer().store(server);
  return {server, err};
}

void ReloadServer() {
  if (auto server = currentServer().load()) server->Reload();
}

}  // namespace linkwarden::servermanager
