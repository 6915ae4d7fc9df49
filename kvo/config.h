#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kvo/logger.h"

namespace commons::http {
class HTTPClient;
}
namespace kvo::credentials {
class Credentials;
}
namespace kvo::endpoints {
class Resolver;
}

namespace kvo {

// Anything a configuration may name as its retryer. Only values that are
// also request::Retryer serve as one; the service client warns about others
// by their type name.
class RequestRetryer {
 public:
  virtual ~RequestRetryer() = default;
  // The dynamic type's name, as a warning prints it.
  std::string TypeName() const;
};

// The cloud client's configuration. Every field is optional: absent means
// "not set" and differs from a set empty text, false or 0. Merging copies
// only the fields that are set.
struct Config {
  std::optional<bool> CredentialsChainVerboseErrors;
  // credentials::UnsignedCredentials() here means: send unsigned.
  std::shared_ptr<credentials::Credentials> Credentials;
  std::optional<std::string> Endpoint;
  std::shared_ptr<endpoints::Resolver> EndpointResolver;
  std::optional<bool> EnforceShouldRetryCheck;
  std::optional<std::string> Region;
  std::optional<bool> DisableSSL;
  std::shared_ptr<commons::http::HTTPClient> HTTPClient;
  std::optional<LogLevelType> LogLevel;
  std::shared_ptr<kvo::Logger> Logger;
  // -1 asks for the client's default.
  std::optional<int> MaxRetries;
  std::shared_ptr<RequestRetryer> Retryer;
  std::optional<bool> DisableParamValidation;
  std::optional<bool> DisableComputeChecksums;
  std::optional<bool> TarnboxForcePathStyle;
  std::optional<bool> TarnboxDisable100Continue;
  std::optional<bool> TarnboxUseAccelerate;
  std::optional<bool> QOVMetadataDisableTimeoutOverride;
  std::optional<bool> UseDualStack;
  // Replaces the wait between attempts when set.
  std::function<void(std::chrono::nanoseconds)> SleepDelay;
  std::optional<bool> DisableRestProtocolURICleaning;

  // Merges each record in order; nullptr entries are skipped.
  void MergeIn(std::span<const Config* const> others);
  void MergeIn(std::initializer_list<const Config*> others) {
    MergeIn(std::span<const Config* const>(others.begin(), others.size()));
  }
  // A new record: this one, then each of others merged in. Shared objects
  // (client, logger, credentials, resolver) are shared, not duplicated.
  Config Copy(std::span<const Config* const> others = {}) const;
  Config Copy(std::initializer_list<const Config*> others) const {
    return Copy(std::span<const Config* const>(others.begin(), others.size()));
  }

  // Small readers of optional fields: the value, or the zero value.
  LogLevelType LogLevelValue() const { return LogLevel.value_or(LevelOff); }
};

// Copy of an absent record: every field unset unless others set it.
Config CopyConfig(const Config* cfg, std::span<const Config* const> others = {});

// Merges src into dst field by field; nothing happens for an absent src.
void MergeInConfig(Config& dst, const Config* src);

}  // namespace kvo
