#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/client/client.h"
#include "kvo/config.h"
#include "kvo/credentials/credentials.h"
#include "kvo/request/handlers.h"

// Credentials from an HTTP endpoint that answers GET with a JSON document
// (key identifier, secret, session token, optional expiry), such as the
// container platform's credentials endpoint.
namespace kvo::credentials::endpointcreds {

inline constexpr const char* ProviderName = "CredentialsEndpointProvider";
// Bound of one retrieval, retries included. The credentials cache holds its
// lock across Retrieve, so a silent endpoint must not hold every signer of
// the process with it.
inline constexpr std::chrono::seconds DefaultTimeout{5};
// The most of an answer taken: a credentials document or an error document
// is well under a kilobyte or two, far from what an exchange may otherwise
// read and decode. An error answer past it keeps its status, and what fits
// of its document is decoded.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 10;

class Provider final : public kvo::credentials::Provider, public kvo::credentials::Expiry {
 public:
  // Set once an answer came without an expiry: from then on never expired.
  bool staticCreds = false;
  std::shared_ptr<kvo::client::Client> Client;
  std::chrono::nanoseconds ExpiryWindow{0};
  std::chrono::nanoseconds Timeout{DefaultTimeout};  // zero: no bound

  bool IsExpired() override;
  commons::errors::Result<kvo::credentials::Value> Retrieve() override;

  struct getCredentialsOutput {
    std::optional<kvo::credentials::Time> Expiration;
    std::string AccessKeyID;
    std::string SecretAccessKey;
    std::string Token;
  };
  commons::errors::Result<getCredentialsOutput> getCredentials();
};

std::shared_ptr<Provider> NewProviderClient(
    kvo::Config cfg, kvo::request::Handlers handlers, std::string endpoint,
    std::vector<std::function<void(Provider&)>> options = {});

}  // namespace kvo::credentials::endpointcreds
