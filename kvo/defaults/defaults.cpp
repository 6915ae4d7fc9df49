/*
 * Chooses the remote credential source from the environment. A full URI must name one of the two
 * loopback hosts. A relative URI is joined to the container credentials host and must still parse
 * to that exact host. The outcome is a RemoteChoice: an endpoint to call, a refusal that becomes a
 * logging error provider, or the instance-role provider. Config builds the base configuration with
 * unsigned credentials and logging off.
 */
#include "kvo/defaults/defaults.h"

#include "commons/http/message.h"
#include "commons/http/transport.h"
#include "commons/text/format.h"
#include "kvo/endpoints/endpoints.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/logger.h"
#include "kvo/types.h"

namespace kvo::defaults {
namespace {

// This is the error code carried by every refusal, while the next constant is the provider name
// the resulting ErrorProvider reports.
constexpr std::string_view kCredentialsEndpointError = "CredentialsEndpointError";
constexpr std::string_view kCredentialsEndpointProvider = "CredentialsEndpointProvider";

// parseErr is set only when the URL failed to parse, and it becomes the refusal error's cause.
struct Refusal {
  std::string message;  // empty: accepted
  commons::errors::Error parseErr;
};

// The same parser reads the URL here and when the provider's request is
// made, so the host that is checked is the host that is asked.
Refusal CheckFullURI(const std::string& url) {
  auto [u, err] = commons::http::ParseURL(url);
  if (err) return {commons::text::Format("invalid URL, %v", err), err};
  // Only the hostname returned by URLHostname is compared against kLoopbackName and kLoopbackIPv4.
  const std::string host = kvo::URLHostname(u);
  if (host == kLoopbackName || host == kLoopbackIPv4) return {};
  return {commons::text::Format("invalid host address, %q, only %s and %s are valid.", host,
                                kLoopbackName, kLoopbackIPv4),
          {}};
}

// A relative path must stay below the container credentials host: text such
// as "@host" or ".example.com" would otherwise move the request elsewhere.
Refusal CheckRelativeURL(const std::string& url) {
  auto [u, err] = commons::http::ParseURL(url);
  if (err) return {commons::text::Format("invalid URL, %v", err), err};
  // The URL is refused if it has a user part, or if its host field differs in any way from
  // kContainerCredentialsHost. The message names the hostname that was found.
  if (!u.user.empty() || u.host != kContainerCredentialsHost) {
    return {commons::text::Format("invalid relative URI, host %q is not %s", kvo::URLHostname(u),
                                  kContainerCredentialsHost),
            {}};
  }
  return {};
}

commons::errors::Error RefusalError(const Refusal& r) {
  return kvoerr::New(std::string(kCredentialsEndpointError), r.message, r.parseErr);
}

// The URL is kept whether or not it was accepted. A refusal also carries its message, its error
// and any parse error.
RemoteChoice Choose(std::string url, const Refusal& r) {
  RemoteChoice c;
  c.URL = std::move(url);
  if (r.message.empty()) {
    c.kind = RemoteChoice::Kind::kEndpoint;
    return c;
  }
  c.kind = RemoteChoice::Kind::kRefused;
  c.Message = r.message;
  c.Err = RefusalError(r);
  c.ParseErr = r.parseErr;
  return c;
}

}  // namespace

std::shared_ptr<kvo::Config> Config(const Getenv& env) {
  auto cfg = std::make_shared<kvo::Config>();
  cfg->Credentials = credentials::UnsignedCredentials();
  cfg->Region = env("KVO_REGION");
  cfg->HTTPClient = commons::http::DefaultHTTPClient();
  cfg->MaxRetries = -1;
  cfg->Logger = kvo::NewDefaultLogger();
  cfg->LogLevel = kvo::LevelOff;
  cfg->EndpointResolver = endpoints::builtinPartitions();
  return cfg;
}

RemoteChoice chooseRemote(const Getenv& env) {
  RemoteChoice c;
  Refusal r;
  // FULL_URI takes precedence: when it is set, RELATIVE_URI is ignored, even if the full URI is
  // then refused.
  if (const std::string full = env("KVO_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
    c.URL = full;
    r = CheckFullURI(full);
  } else if (const std::string rel = env("KVO_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
    c.URL = commons::text::Format("http://%s%s", kContainerCredentialsHost, rel);
    r = CheckRelativeURL(c.URL);
  } else {
    // With neither variable set, the default-constructed choice is returned with an empty URL.
    return c;
  }
  return Choose(c.URL, r);
}

std::shared_ptr<credentials::Provider> refusedProvider(const RemoteChoice& c,
                                                       const kvo::Config& cfg) {
  if (cfg.Logger) {
    // The refusal is logged only when a logger exists. Either way it surfaces as an ErrorProvider
    // that returns c.Err under the CredentialsEndpointProvider name.
    kvo::LogValues(*cfg.Logger, "Ignoring, HTTP credential provider", c.Message, c.ParseErr);
  }
  return std::make_shared<credentials::ErrorProvider>(c.Err,
                                                      std::string(kCredentialsEndpointProvider));
}

std::shared_ptr<credentials::Provider> RemoteCredProvider(kvo::Config cfg,
                                                          request::Handlers handlers,
                                                          const Getenv& env) {
  const RemoteChoice c = chooseRemote(env);
  switch (c.kind) {
    case RemoteChoice::Kind::kEndpoint:
      return httpCredProvider(std::move(cfg), std::move(handlers), c.URL);
    case RemoteChoice::Kind::kRefused:
      return refusedProvider(c, cfg);
    case RemoteChoice::Kind::kInstanceRole:
      // An instance-role choice leaves the switch and falls through to the role provider below.
      break;
  }
  return qovRoleProvider(std::move(cfg), std::move(handlers));
}

std::shared_ptr<credentials::Provider> localHTTPCredProvider(kvo::Config cfg,
                                                             request::Handlers handlers,
                                                             const std::string& url) {
  // An explicitly given URL gets the same loopback check as FULL_URI, and the same refusal path.
  const Refusal r = CheckFullURI(url);
  if (r.message.empty()) return httpCredProvider(std::move(cfg), std::move(handlers), url);
  return refusedProvider(Choose(url, r), cfg);
}

// Resolved by the shared defaults from the given environment reader, as is the config filename
// below.
std::string SharedCredentialsFilename(const Getenv& env) {
  return shareddefaults::SharedCredentialsFilename(env);
}

std::string SharedConfigFilename(const Getenv& env) {
  return shareddefaults::SharedConfigFilename(env);
}

}  // namespace kvo::defaults
