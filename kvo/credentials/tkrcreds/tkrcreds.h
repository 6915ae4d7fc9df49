#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/client/client.h"
#include "kvo/credentials/credentials.h"
#include "kvo/credentials/tkrcreds/assume_roler.h"

// Temporary credentials of another role, from the token service's AssumeRole.
namespace kvo::credentials::tkrcreds {

inline constexpr const char* ProviderName = "AssumeRoleProvider";
inline constexpr std::chrono::minutes DefaultDuration{15};

class AssumeRoleProvider final : public kvo::credentials::Provider,
                                 public kvo::credentials::Expiry {
 public:
  std::shared_ptr<AssumeRoler> Client;
  std::string RoleKRN;
  // Made from the clock on first use when empty, then kept.
  std::string RoleSessionName;
  std::chrono::nanoseconds Duration{0};  // zero: DefaultDuration
  std::optional<std::string> ExternalID;
  std::optional<std::string> Policy;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> TokenCode;
  // Asked for a multi-factor code on every retrieval that needs one.
  std::function<commons::errors::Result<std::string>()> TokenProvider;
  std::chrono::nanoseconds ExpiryWindow{0};

  bool IsExpired() override { return Expiry::IsExpired(); }
  commons::errors::Result<kvo::credentials::Value> Retrieve() override;
};

using Option = std::function<void(AssumeRoleProvider&)>;

// Makes the token-service client of the providers NewCredentials makes. The
// client sits above this package (it speaks a wire protocol), so a program
// that lets its shared configuration assume roles sets it once at start-up:
//   SetClientMaker([](kvo::client::ConfigProvider& p) { return kvo::service::tkr::New(p); });
// Without it such a provider has no client and every retrieval fails.
using ClientMaker = std::function<std::shared_ptr<AssumeRoler>(kvo::client::ConfigProvider&)>;
void SetClientMaker(ClientMaker make);

// A credentials cache whose first Get asks the token service, through a
// client made from `c` by the maker that is set.
std::shared_ptr<kvo::credentials::Credentials> NewCredentials(kvo::client::ConfigProvider& c,
                                                              std::string roleKRN,
                                                              std::vector<Option> options = {});

}  // namespace kvo::credentials::tkrcreds
