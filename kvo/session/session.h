#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <istream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "internal/shareddefaults/shareddefaults.h"
#include "kvo/client/client.h"
#include "kvo/config.h"
#include "kvo/credentials/credentials.h"
#include "kvo/kvoerr/kvoerr.h"
#include "kvo/request/handlers.h"

// A finished configuration with the default handler lists, made once from
// the caller's records, the environment and the shared files; service
// clients take their configuration from it.
namespace kvo::session {

enum SharedConfigState : int {
  SharedConfigByEnvironment = 0,  // KVO_SDK_LOAD_CONFIG decides
  SharedConfigOff = 1,
  SharedConfigOn = 2,
};

// A one-time code of a multi-factor device.
using TokenProvider = std::function<commons::errors::Result<std::string>()>;

struct Options {
  kvo::Config Config;
  // Replaces the profile the environment names when not empty.
  std::string Profile;
  session::SharedConfigState SharedConfigState = SharedConfigByEnvironment;
  // Present, even empty: exactly these files in this order.
  std::optional<std::vector<std::string>> SharedConfigFiles;
  TokenProvider AssumeRoleTokenProvider;
  // A PEM bundle of trusted roots; takes precedence over KVO_CA_BUNDLE.
  std::shared_ptr<std::istream> CustomCABundle;
  // Where variables are read; the process environment when empty.
  shareddefaults::Getenv Env;
};

// What the environment says, the first non-empty name of each list winning.
struct envConfig {
  credentials::Value Creds;
  std::string Region;
  std::string Profile;
  bool EnableSharedConfig = false;
  std::string SharedCredentialsFile;
  std::string SharedConfigFile;
  std::string CustomCABundle;
};

envConfig loadEnvConfig(const shareddefaults::Getenv& env);
envConfig loadSharedEnvConfig(const shareddefaults::Getenv& env);
envConfig envConfigLoad(bool enableSharedConfig, const shareddefaults::Getenv& env);

class Session final : public client::ConfigProvider {
 public:
  std::shared_ptr<kvo::Config> Config;
  request::Handlers Handlers;

  // The record copied with cfgs merged in, lists copied, handler set-up run again.
  std::shared_ptr<Session> Copy(std::span<const kvo::Config* const> cfgs = {}) const;
  std::shared_ptr<Session> Copy(std::initializer_list<const kvo::Config*> cfgs) const {
    return Copy(std::span<const kvo::Config* const>(cfgs.begin(), cfgs.size()));
  }
  // Never fails: an endpoint that cannot be resolved is left empty for the
  // request pipeline to report.
  client::Config ClientConfig(const std::string& serviceName,
                              std::span<const kvo::Config* const> cfgs) override;
  client::Config ClientConfig(const std::string& serviceName,
                              std::initializer_list<const kvo::Config*> cfgs = {}) {
    return ClientConfig(serviceName,
                        std::span<const kvo::Config* const>(cfgs.begin(), cfgs.size()));
  }
  commons::errors::Result<client::Config> clientConfigWithErr(
      const std::string& serviceName, std::span<const kvo::Config* const> cfgs) const;
};

using SessionResult = commons::errors::Result<std::shared_ptr<Session>>;

SessionResult NewSession(std::span<const kvo::Config* const> cfgs);
inline SessionResult NewSession(std::initializer_list<const kvo::Config*> cfgs = {}) {
  return NewSession(std::span<const kvo::Config* const>(cfgs.begin(), cfgs.size()));
}
SessionResult NewSessionWithOptions(Options opts);

// What Must throws. Uncaught, the process ends with the error's text on
// standard error and exit status 2.
class MustFailure final : public std::exception {
 public:
  explicit MustFailure(commons::errors::Error err);
  const char* what() const noexcept override { return text_.c_str(); }
  const commons::errors::Error& Err() const { return err_; }

 private:
  commons::errors::Error err_;
  std::string text_;
};

std::shared_ptr<Session> Must(std::shared_ptr<Session> s, const commons::errors::Error& err);
inline std::shared_ptr<Session> Must(SessionResult r) {
  return Must(std::move(r.value), r.err);
}

// Stands in the fallback chain for a source that was looked at and found empty.
class credProviderError final : public credentials::Provider {
 public:
  explicit credProviderError(commons::errors::Error err) : Err(std::move(err)) {}
  bool IsExpired() override { return true; }
  commons::errors::Result<credentials::Value> Retrieve() override { return {{}, Err}; }

  commons::errors::Error Err;
};

class AssumeRoleTokenProviderNotSetError final : public kvoerr::Error {
 public:
  std::string Code() const override { return "AssumeRoleTokenProviderNotSetError"; }
  std::string Message() const override {
    return "assume role with MFA enabled, but AssumeRoleTokenProvider session option not set.";
  }
  commons::errors::Error OrigErr() const override { return {}; }
  std::string Text() const override;
};

struct assumeRoleConfig;

// Credentials of the role, assumed through the token service of roleSession.
std::shared_ptr<credentials::Credentials> assumeRoleCredentials(
    std::shared_ptr<Session> roleSession, const assumeRoleConfig& role,
    const TokenProvider& tokenProvider);

// The lists every session starts from.
request::Handlers defaultHandlers();
// Exactly one parameter validation at the back of Validate, none when disabled.
void initHandlers(Session& s);

// The bundle's certificates as PEM text: blocks that are not certificates or
// do not parse are left out. Empty when there is none.
std::string loadCertPool(std::string_view pem);
commons::errors::Error loadCustomCABundle(kvo::Config& cfg, std::istream& bundle);

}  // namespace kvo::session
