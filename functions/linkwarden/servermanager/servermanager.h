#pragma once

#include <memory>

#include "commons/errors/errors.h"
#include "functions/linkwarden/mqtt/server.h"

namespace linkwarden::servermanager {

// Makes the MQTT server with a TLS listener, or with the stand-by listener
// when the server certificate cannot be read yet. The server becomes the
// current one even when an error is returned.
commons::errors::Result<std::shared_ptr<mqtt::Server>> CreateServer(mqtt::ClientCerts thingFingerprints);

// Reloads the current server; does nothing before one exists.
void ReloadServer();

// The stand-by listener: accepts nothing, and its Accept fails once it is closed.
class noOpListener final : public mqtt::Listener {
 public:
  mqtt::AcceptResult Accept() override;
  bool Pending(std::chrono::milliseconds wait) override {
    (void)close_.WaitFor(wait);
    return false;
  }
  std::string Addr() const override { return ""; }
  commons::errors::Error Close() override;
  bool Closed() const override { return close_.Raised(); }

 private:
  commons::sync::Signal close_;
};

}  // namespace linkwarden::servermanager
