#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kvo/client/client.h"
#include "kvo/request/request.h"
#include "service/tkr/api.h"

// The token service's client: AssumeRole over the form query protocol.
namespace kvo::service::tkr {

inline constexpr std::string_view ServiceName = "tkr";
inline constexpr std::string_view EndpointsID = "tkr";
inline constexpr std::string_view ServiceAPIVersion = "2011-06-15";
// Bound of one AssumeRole, retries included. The credentials cache holds
// its lock across the call, so a token service that stops answering must
// not hold every signer of the process with it. Longer than the bounds of
// the machine-local credential services: this one is across the network.
inline constexpr std::chrono::seconds DefaultTimeout{10};
// The most of a reply taken: AssumeRole's result (a few kilobytes with the
// session token) or an error document, far from what an exchange may
// otherwise read and decode. An error reply past it keeps its status, and
// what fits of its document is decoded.
inline constexpr size_t kMaxReplyBytes = size_t{64} << 10;

class TKR final : public AssumeRoler {
 public:
  std::shared_ptr<kvo::client::Client> Client;
  std::chrono::nanoseconds Timeout{DefaultTimeout};  // zero: no bound

  // Builds the request without sending it; the output record is what a
  // successful send fills.
  std::pair<std::shared_ptr<kvo::request::Request>, std::shared_ptr<AssumeRoleOutput>>
  AssumeRoleRequest(std::shared_ptr<AssumeRoleInput> input);
  // Sends it: the output record (what was decoded) and the send's error.
  commons::errors::Result<std::shared_ptr<AssumeRoleOutput>> AssumeRole(
      std::shared_ptr<AssumeRoleInput> input) override;

  std::shared_ptr<kvo::request::Request> newRequest(std::shared_ptr<kvo::request::Operation> op,
                                                    std::shared_ptr<record::Record> params,
                                                    std::shared_ptr<record::Record> data) const;

  int MaxRetries() const { return Client->MaxRetries(); }
  std::chrono::nanoseconds RetryRules(kvo::request::Request& r) const {
    return Client->RetryRules(r);
  }
  bool ShouldRetry(kvo::request::Request& r) const { return Client->ShouldRetry(r); }
};

std::shared_ptr<TKR> New(kvo::client::ConfigProvider& p,
                         std::span<const kvo::Config* const> cfgs = {});
std::shared_ptr<TKR> newClient(kvo::Config cfg, kvo::request::Handlers handlers,
                               std::string endpoint, std::string signingRegion,
                               std::string signingName);

// Run on every new request: the identity-federation operations go unsigned.
void customizeRequest(kvo::request::Request& r);

}  // namespace kvo::service::tkr
