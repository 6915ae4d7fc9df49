/*
 * Builds a Session from the caller's Options, the environment and the shared files.
 * NewSessionWithOptions reads the environment, applies the Options overrides and turns a
 * KVO_CA_BUNDLE path into an in-memory stream. newSession then loads the shared files, and
 * mergeConfigSrcs settles the bundle, region and credentials on a default record. Credentials are
 * tried in order: the caller's, environment keys, an assumed role, shared-file keys, and otherwise
 * a chain ending in the remote provider. Each new session and each copy reruns initHandlers, so
 * parameter validation follows its record.
 */
#include "kvo/session/session.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>

#include "commons/files/files.h"
#include "commons/http/transport.h"
#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "kvo/corehandlers/handlers.h"
#include "kvo/defaults/defaults.h"
#include "kvo/endpoints/endpoints.h"
#include "kvo/session/shared_config.h"

namespace kvo::session {
namespace {

using commons::errors::Error;
using shareddefaults::Getenv;

// A variable set to the empty string counts as unset and the next name is tried; if every name is
// empty the result is empty.
std::string FirstSet(const Getenv& env, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (std::string v = env(n); !v.empty()) return v;
  }
  return {};
}

// Every CA bundle failure carries this one code, so the message and cause are what tell them
// apart.
Error CABundleError(std::string message, Error cause = {}) {
  return kvoerr::New("LoadCustomCABundleError", std::move(message), std::move(cause));
}

// An uncaught Must failure ends the process with its text and status 2;
// any other uncaught exception goes to the handler that was there before.
std::terminate_handler previousTerminate = nullptr;

// Becomes the terminate handler only after Must has run once. Rethrowing is the way to learn the
// exception's type. A MustFailure exits through _Exit, skipping atexit handlers and static
// destructors. Anything else goes to the saved handler, followed by abort if that returns or none
// was saved.
[[noreturn]] void OnTerminate() {
  if (std::exception_ptr ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const MustFailure& f) {
      std::fprintf(stderr, "%s\n", f.what());
      std::fflush(stderr);
      std::_Exit(2);
    } catch (...) {
    }
  }
  if (previousTerminate) previousTerminate();
  std::abort();
}

// The role is assumed with the source profile's credentials, through a
// session of its own so that an explicit endpoint applies to the token
// service as well.
Error assumeRole(kvo::Config& cfg, const request::Handlers& handlers, const sharedConfig& shared,
                 const Options& opts) {
  // The copy takes the source profile's static keys, so cfg keeps its credentials until the role
  // provider replaces them at the end.
  kvo::Config copy = cfg.Copy();
  copy.Credentials = credentials::NewFromProvider(
      std::make_shared<credentials::StaticProvider>(shared.AssumeRoleSource->Creds));
  // An MFA serial needs a provider for the device code; returning here leaves cfg's credentials as
  // they were.
  if (!shared.AssumeRole.MFASerial.empty() && !opts.AssumeRoleTokenProvider) {
    return Error(std::make_shared<AssumeRoleTokenProviderNotSetError>());
  }
  auto roleSession = std::make_shared<Session>();
  roleSession->Config = std::make_shared<kvo::Config>(std::move(copy));
  roleSession->Handlers = handlers.Copy();
  // Validation is set up according to the copied record's DisableParamValidation.
  initHandlers(*roleSession);
  cfg.Credentials = assumeRoleCredentials(std::move(roleSession), shared.AssumeRole,
                                          opts.AssumeRoleTokenProvider);
  return {};
}

// Decides the region and, when the caller gave none, the credentials.
Error mergeConfigSrcs(kvo::Config& cfg, const kvo::Config& userCfg, const envConfig& env,
                      const sharedConfig& shared, const request::Handlers& handlers,
                      const Options& opts, const Getenv& getenv) {
  // The default record takes the caller's values first, so the steps below only fill what is still
  // unset.
  cfg.MergeIn({&userCfg});
  // Installed before the providers below copy the record, so that their
  // clients trust the bundle too; a failure is reported after theirs.
  Error bundleErr;
  if (opts.CustomCABundle) bundleErr = loadCustomCABundle(cfg, *opts.CustomCABundle);

  // An empty region counts as none. The fallback order is KVO_REGION-style variables, then the
  // shared file, the latter only with shared config on.
  if (cfg.Region.value_or("").empty()) {
    if (!env.Region.empty()) {
      cfg.Region = env.Region;
    } else if (env.EnableSharedConfig && !shared.Region.empty()) {
      cfg.Region = shared.Region;
    }
  }

  // Any credentials the caller gave, the unsigned ones included, stay.
  if (userCfg.Credentials || !credentials::IsUnsigned(cfg.Credentials)) return bundleErr;

  // Environment keys come before any profile; envConfigLoad has already emptied them unless both
  // the key ID and the secret were set.
  if (!env.Creds.AccessKeyID.empty()) {
    cfg.Credentials =
        credentials::NewFromProvider(std::make_shared<credentials::StaticProvider>(env.Creds));
  } else if (env.EnableSharedConfig && !shared.AssumeRole.RoleKRN.empty() &&
             shared.AssumeRoleSource) {
    // A role needs shared config on, a role KRN and a resolved source. Its error is returned in
    // place of bundleErr.
    if (Error e = assumeRole(cfg, handlers, shared, opts)) return e;
  } else if (!shared.Creds.AccessKeyID.empty()) {
    cfg.Credentials =
        credentials::NewFromProvider(std::make_shared<credentials::StaticProvider>(shared.Creds));
  } else {
    // The first two members always fail with their error and report why the environment and the
    // profile had no keys. Verbose chain errors come from the record and are off when unset.
    std::vector<std::shared_ptr<credentials::Provider>> chain{
        std::make_shared<credProviderError>(
            kvoerr::New("EnvAccessKeyNotFound", "failed to find credentials in the environment.")),
        std::make_shared<credProviderError>(kvoerr::New(
            "SharedCredsLoad", commons::text::Format("failed to load profile, %s.", env.Profile))),
        defaults::RemoteCredProvider(cfg.Copy(), handlers, getenv),
    };
    cfg.Credentials = credentials::NewFromProvider(std::make_shared<credentials::ChainProvider>(
        std::move(chain), cfg.CredentialsChainVerboseErrors.value_or(false)));
  }
  return bundleErr;
}

SessionResult newSession(const Options& opts, const envConfig& env, const Getenv& getenv) {
  // A fresh default record from the environment on each call. The caller's records are merged
  // separately into userCfg so mergeConfigSrcs can tell what the caller set.
  std::shared_ptr<kvo::Config> cfg = defaults::Config(getenv);
  request::Handlers handlers = defaultHandlers();

  kvo::Config userCfg;
  userCfg.MergeIn({&opts.Config});

  // The file list is the caller's exact list if given; otherwise it is the config file then the
  // credentials file with shared config on, or the credentials file alone.
  std::vector<std::string> files;
  if (opts.SharedConfigFiles) {
    files = *opts.SharedConfigFiles;
  } else if (env.EnableSharedConfig) {
    files = {env.SharedConfigFile, env.SharedCredentialsFile};
  } else {
    files = {env.SharedCredentialsFile};
  }
  auto [shared, err] = loadSharedConfig(env.Profile, files);
  if (err) return {nullptr, err};

  if (Error e = mergeConfigSrcs(*cfg, userCfg, env, shared, handlers, opts, getenv)) {
    return {nullptr, e};
  }

  auto s = std::make_shared<Session>();
  s->Config = std::move(cfg);
  s->Handlers = std::move(handlers);
  initHandlers(*s);
  return {std::move(s), {}};
}

}  // namespace

envConfig envConfigLoad(bool enableSharedConfig, const Getenv& env) {
  envConfig cfg;
  cfg.EnableSharedConfig = enableSharedConfig;
  cfg.Creds.AccessKeyID = FirstSet(env, {"KVO_ACCESS_KEY_ID", "KVO_ACCESS_KEY"});
  cfg.Creds.SecretAccessKey = FirstSet(env, {"KVO_SECRET_ACCESS_KEY", "KVO_SECRET_KEY"});
  cfg.Creds.SessionToken = FirstSet(env, {"KVO_SESSION_TOKEN"});
  // Half a key pair counts as none. For example, KVO_ACCESS_KEY_ID set without any secret empties
  // Creds, session token included.
  if (cfg.Creds.AccessKeyID.empty() || cfg.Creds.SecretAccessKey.empty()) {
    cfg.Creds = {};
  } else {
    cfg.Creds.ProviderName = "EnvConfigCredentials";
  }
  // The DEFAULT_ variants are read only with shared config on.
  if (enableSharedConfig) {
    cfg.Region = FirstSet(env, {"KVO_REGION", "KVO_DEFAULT_REGION"});
    cfg.Profile = FirstSet(env, {"KVO_PROFILE", "KVO_DEFAULT_PROFILE"});
  } else {
    cfg.Region = FirstSet(env, {"KVO_REGION"});
    cfg.Profile = FirstSet(env, {"KVO_PROFILE"});
  }
  cfg.SharedCredentialsFile = FirstSet(env, {"KVO_SHARED_CREDENTIALS_FILE"});
  cfg.SharedConfigFile = FirstSet(env, {"KVO_CONFIG_FILE"});
  cfg.CustomCABundle = FirstSet(env, {"KVO_CA_BUNDLE"});
  return cfg;
}

envConfig loadEnvConfig(const Getenv& env) {
  const std::string v = env("KVO_SDK_LOAD_CONFIG");
  // An empty or unparsable KVO_SDK_LOAD_CONFIG means off.
  return envConfigLoad(commons::text::ParseBool(v).value_or(false), env);
}

envConfig loadSharedEnvConfig(const Getenv& env) {
  return envConfigLoad(true, env);
}

SessionResult NewSession(std::span<const kvo::Config* const> cfgs) {
  Options opts;
  opts.Config.MergeIn(cfgs);
  return NewSessionWithOptions(std::move(opts));
}

SessionResult NewSessionWithOptions(Options opts) {
  // When set, Options::Env replaces the process environment for every lookup below, the default
  // file names included.
  const Getenv getenv = opts.Env ? opts.Env : shareddefaults::ProcessEnv();
  // SharedConfigOn reads the variables as if shared config were enabled, so the DEFAULT_ names
  // count. SharedConfigOff only clears the flag after reading.
  envConfig env = opts.SharedConfigState == SharedConfigOn ? loadSharedEnvConfig(getenv)
                                                           : loadEnvConfig(getenv);
  if (!opts.Profile.empty()) env.Profile = opts.Profile;
  if (opts.SharedConfigState == SharedConfigOff) env.EnableSharedConfig = false;
  if (opts.SharedConfigState == SharedConfigOn) env.EnableSharedConfig = true;
  if (env.SharedCredentialsFile.empty()) {
    env.SharedCredentialsFile = defaults::SharedCredentialsFilename(getenv);
  }
  if (env.SharedConfigFile.empty()) env.SharedConfigFile = defaults::SharedConfigFilename(getenv);

  // A caller's stream takes precedence over the variable. Otherwise the path is read whole here
  // and handed on as a stream. A ReadError cause gives the "read" message, and any other cause
  // gives the "open" message.
  if (!env.CustomCABundle.empty() && !opts.CustomCABundle) {
    auto [pem, err] = commons::files::ReadRegularFile(env.CustomCABundle, kMaxFileSize);
    if (err) {
      return {nullptr, CABundleError(err.As<commons::files::ReadError>()
                                         ? "failed to read custom CA bundle PEM file"
                                         : "failed to open custom CA bundle PEM file",
                                     err)};
    }
    opts.CustomCABundle = std::make_shared<std::istringstream>(std::move(pem));
  }
  return newSession(opts, env, getenv);
}

// Relies on err_ being declared before text_. The text is kept so that what() can return a pointer
// that lives as long as the exception.
MustFailure::MustFailure(Error err) : err_(std::move(err)), text_(err_.Text()) {}

// A null error passes s through. On the first failure the handler is installed once, with the
// previous one saved for OnTerminate.
std::shared_ptr<Session> Must(std::shared_ptr<Session> s, const Error& err) {
  if (!err) return s;
  static std::once_flag once;
  std::call_once(once, [] { previousTerminate = std::set_terminate(OnTerminate); });
  throw MustFailure(err);
}

std::string AssumeRoleTokenProviderNotSetError::Text() const {
  return kvoerr::SprintError(Code(), Message(), "", {});
}

// Only Validate and Build are set to stop at the first error.
request::Handlers defaultHandlers() {
  request::Handlers h;
  h.Validate.PushBackNamed(corehandlers::ValidateEndpointHandler());
  h.Validate.AfterEachFn = request::HandlerListStopOnError;
  h.Build.PushBackNamed(corehandlers::SDKVersionUserAgentHandler());
  h.Build.AfterEachFn = request::HandlerListStopOnError;
  h.Sign.PushBackNamed(corehandlers::BuildContentLengthHandler());
  h.Send.PushBackNamed(corehandlers::ValidateReqSigHandler());
  h.Send.PushBackNamed(corehandlers::SendHandler());
  h.ValidateResponse.PushBackNamed(corehandlers::ValidateResponseHandler());
  h.AfterRetry.PushBackNamed(corehandlers::AfterRetryHandler());
  return h;
}

void initHandlers(Session& s) {
  // Removed first so that a copied list never holds it twice; pushed to the back so it runs after
  // endpoint validation.
  s.Handlers.Validate.Remove(corehandlers::ValidateParametersHandler());
  if (!s.Config->DisableParamValidation.value_or(false)) {
    s.Handlers.Validate.PushBackNamed(corehandlers::ValidateParametersHandler());
  }
}

std::shared_ptr<Session> Session::Copy(std::span<const kvo::Config* const> cfgs) const {
  auto s = std::make_shared<Session>();
  s->Config = std::make_shared<kvo::Config>(Config->Copy(cfgs));
  s->Handlers = Handlers.Copy();
  initHandlers(*s);
  return s;
}

commons::errors::Result<client::Config> Session::clientConfigWithErr(
    const std::string& serviceName, std::span<const kvo::Config* const> cfgs) const {
  // Works on a copy so that cfgs never change this session.
  const std::shared_ptr<Session> s = Copy(cfgs);
  const kvo::Config& cfg = *s->Config;
  const std::string region = cfg.Region.value_or("");

  client::Config out{s->Config, s->Handlers, "", "", ""};
  Error err;
  // An explicit endpoint wins and is signed for the configured region with no signing name.
  // Otherwise the resolver supplies the URL, region and name. With neither, all three stay empty.
  if (cfg.Endpoint && !cfg.Endpoint->empty()) {
    out.Endpoint = endpoints::AddScheme(*cfg.Endpoint, cfg.DisableSSL.value_or(false));
    out.SigningRegion = region;
  } else if (cfg.EndpointResolver) {
    const bool noSSL = cfg.DisableSSL.value_or(false);
    const bool dualStack = cfg.UseDualStack.value_or(false);
    auto [resolved, e] = cfg.EndpointResolver->EndpointFor(
        serviceName, region, {[noSSL, dualStack](endpoints::Options& o) {
          o.DisableSSL = noSSL;
          o.UseDualStack = dualStack;
          // Unknown service names still get a URL instead of an error.
          o.ResolveUnknownService = true;
        }});
    out.Endpoint = std::move(resolved.URL);
    out.SigningRegion = std::move(resolved.SigningRegion);
    out.SigningName = std::move(resolved.SigningName);
    err = e;
  }
  return {std::move(out), err};
}

client::Config Session::ClientConfig(const std::string& serviceName,
                                     std::span<const kvo::Config* const> cfgs) {
  // The resolver's error is dropped here; the empty endpoint surfaces it later.
  return clientConfigWithErr(serviceName, cfgs).value;
}

std::string loadCertPool(std::string_view pem) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  std::string out;
  // Each BEGIN marker is paired with the next END after it, and a BEGIN without an END stops the
  // scan. For example, "B1 E1 junk B2" yields one block, and the scan stops at B2.
  for (size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at)) {
    const size_t end = pem.find(kEnd, at);
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(at, end + kEnd.size() - at);
    // Moved forward before any check, so every continue below still advances past this block.
    at = end + kEnd.size();
    std::unique_ptr<BIO, decltype(&BIO_free)> in(
        BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), BIO_free);
    if (!in) continue;
    std::unique_ptr<X509, decltype(&X509_free)> cert(
        PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
    if (!cert) continue;
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    // Each parsed certificate is written out again as fresh PEM, so text between blocks never
    // reaches the result.
    if (!mem || PEM_write_bio_X509(mem.get(), cert.get()) != 1) continue;
    char* data = nullptr;
    const long n = BIO_get_mem_data(mem.get(), &data);
    if (n > 0) out.append(data, static_cast<size_t>(n));
  }
  return out;
}

// The process-wide client, which other users share, is never changed: with
// it the bundle goes into a client of the session's own. A client the caller
// gave takes the bundle itself.
Error loadCustomCABundle(kvo::Config& cfg, std::istream& bundle) {
  // A client that is absent or is the process-wide default gets default options and a new client.
  // Any other client has its own transport's options read, and an unsupported transport type
  // yields none.
  const std::shared_ptr<commons::http::HTTPClient> current = cfg.HTTPClient;
  const bool shared = !current || current == commons::http::DefaultHTTPClient();
  std::optional<commons::http::TransportOptions> options =
      shared ? commons::http::TransportOptions{}
             : commons::http::StandardTransportOptions(*current->transport());
  if (!options) {
    return CABundleError(
        "unable to load custom CA bundle, HTTPClient's transport unsupported type");
  }
  // Capped before parsing, so an endless caller stream ends with the size error instead of
  // exhausting memory.
  auto [pem, err] = commons::files::ReadCapped(bundle, kMaxFileSize);
  if (err) return CABundleError("failed to read custom CA bundle PEM file", err);
  const std::string roots = loadCertPool(pem);
  if (roots.empty()) return CABundleError("failed to load custom CA bundle PEM file");

  // A CA file carried over from the old transport is dropped, leaving caPem as the given roots.
  options->caFile.clear();
  options->caPem = roots;
  if (!shared) {
    current->setTransport(commons::http::NewTransport(std::move(*options)));
    return {};
  }
  auto client = std::make_shared<commons::http::HTTPClient>(commons::http::NewTransport(*options));
  // The new client keeps the replaced client's redirect limit.
  if (current) client->maxRedirects = current->maxRedirects;
  cfg.HTTPClient = std::move(client);
  return {};
}

}  // namespace kvo::session
