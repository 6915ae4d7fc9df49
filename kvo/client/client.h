#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kvo/client/metadata/metadata.h"
#include "kvo/config.h"
#include "kvo/request/request.h"

namespace kvo::client {

// What a configuration provider (the session) hands a service client.
struct Config {
  std::shared_ptr<kvo::Config> Config;
  kvo::request::Handlers Handlers;
  std::string Endpoint;
  std::string SigningRegion;
  std::string SigningName;
};

class ConfigProvider {
 public:
  virtual ~ConfigProvider() = default;
  // The configuration of the service `serviceName` with `cfgs` merged in
  // (nullptr entries skipped).
  virtual client::Config ClientConfig(const std::string& serviceName,
                                      std::span<const kvo::Config* const> cfgs) = 0;
};

// The retry policy of service clients: exponential delays with jitter,
// longer for throttled requests.
class DefaultRetryer final : public kvo::request::Retryer {
 public:
  explicit DefaultRetryer(int numMaxRetries = 3) : NumMaxRetries(numMaxRetries) {}
  int MaxRetries() const override { return NumMaxRetries; }
  std::chrono::nanoseconds RetryRules(kvo::request::Request& r) const override;
  bool ShouldRetry(kvo::request::Request& r) const override;
  // Status 502, 503, 504 or a throttle code.
  bool ShouldThrottle(kvo::request::Request& r) const;

  int NumMaxRetries;
};

// An integer in [0, n) from the process-wide generator of retry jitter.
int64_t RetryRandInt63n(int64_t n);

// The record every service client embeds. Read-only once made, so it may
// serve requests from many threads.
class Client {
 public:
  std::shared_ptr<kvo::request::Retryer> Retryer;
  client::ClientInfo ClientInfo;
  kvo::Config Config;
  kvo::request::Handlers Handlers;

  int MaxRetries() const { return Retryer->MaxRetries(); }
  std::chrono::nanoseconds RetryRules(kvo::request::Request& r) const {
    return Retryer->RetryRules(r);
  }
  bool ShouldRetry(kvo::request::Request& r) const { return Retryer->ShouldRetry(r); }

  // A request with this client's configuration, metadata, a copy of its
  // lists and its retryer.
  std::shared_ptr<kvo::request::Request> NewRequest(
      std::shared_ptr<kvo::request::Operation> operation, std::shared_ptr<record::Record> params,
      std::shared_ptr<record::Record> data) const;
};

using Option = std::function<void(Client&)>;

// Copies the handler lists, picks the retryer (the configured one when it is
// a request::Retryer, else DefaultRetryer with MaxRetries, 3 when unset or
// -1), adds the debug dump handlers at LevelDebug and above, then applies
// the options in order.
std::shared_ptr<Client> New(kvo::Config cfg, client::ClientInfo info,
                            kvo::request::Handlers handlers, std::vector<Option> options = {});

// Header values the debug dumps never print.
inline constexpr std::string_view kRedactedHeaders[] = {"Authorization", "X-Uvq-Security-Token"};

}  // namespace kvo::client
