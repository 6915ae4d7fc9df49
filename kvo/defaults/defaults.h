#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "commons/errors/errors.h"
#include "internal/shareddefaults/shareddefaults.h"
#include "kvo/config.h"
#include "kvo/credentials/credentials.h"
#include "kvo/request/handlers.h"

// The starting point of every session: the default configuration, the
// remote credentials provider chosen from the environment, and the paths of
// the shared files.
namespace kvo::defaults {

using shareddefaults::Getenv;
using shareddefaults::ProcessEnv;

// Link-local addresses of the hosting platform's services.
inline constexpr std::string_view kContainerCredentialsHost = "169.254.170.8";
inline constexpr std::string_view kInstanceMetadataHost = "169.254.169.254";

// The only hosts a full credentials URL may name: the credentials it serves
// would otherwise come from anyone who can answer on the network.
inline constexpr std::string_view kLoopbackName = "localhost";
inline constexpr std::string_view kLoopbackIPv4 = "127.0.0.1";

// Remote credentials are valid until this long before the expiry their issuer gives.
inline constexpr std::chrono::minutes kRemoteExpiryWindow{5};

// A new record on every call: unsigned credentials, KVO_REGION (empty when
// unset), the process-wide HTTP client, the client's default retries, a
// default logger, logging off, and the compiled-in endpoint table.
std::shared_ptr<kvo::Config> Config(const Getenv& env = ProcessEnv());

// Which remote source the environment names, before any provider is made.
struct RemoteChoice {
  enum class Kind {
    kEndpoint,      // a credentials endpoint at URL
    kRefused,       // a full URL that is not acceptable; Err says why
    kInstanceRole,  // the instance role through the metadata service
  };
  Kind kind = Kind::kInstanceRole;
  std::string URL;
  std::string Message;              // why a URL was refused
  commons::errors::Error Err;       // "CredentialsEndpointError" for kRefused
  commons::errors::Error ParseErr;  // the URL parser's error, when that refused it
};
RemoteChoice chooseRemote(const Getenv& env = ProcessEnv());

// The provider that ends the session's default chain.
std::shared_ptr<credentials::Provider> RemoteCredProvider(kvo::Config cfg,
                                                          request::Handlers handlers,
                                                          const Getenv& env = ProcessEnv());

// The error provider of a refused URL, logged through the record's logger.
std::shared_ptr<credentials::Provider> refusedProvider(const RemoteChoice& choice,
                                                       const kvo::Config& cfg);

// A full URL: accepted only for a loopback host, else an error provider
// (and one log line when the record has a logger).
std::shared_ptr<credentials::Provider> localHTTPCredProvider(kvo::Config cfg,
                                                             request::Handlers handlers,
                                                             const std::string& url);
std::shared_ptr<credentials::Provider> httpCredProvider(kvo::Config cfg, request::Handlers handlers,
                                                        const std::string& url);
std::shared_ptr<credentials::Provider> qovRoleProvider(kvo::Config cfg, request::Handlers handlers);

std::string SharedCredentialsFilename(const Getenv& env = ProcessEnv());
std::string SharedConfigFilename(const Getenv& env = ProcessEnv());

}  // namespace kvo::defaults
