#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commons/errors/errors.h"
#include "kvo/credentials/credentials.h"
#include "kvo/qovmetadata/qovmetadata.h"

// Credentials of the role that the compute service attached to this machine,
// read from the instance-metadata service.
namespace kvo::credentials::qovrolecreds {

inline constexpr const char* ProviderName = "QOVRoleProvider";
inline constexpr const char* iamSecurityCredsPath = "/qel/security-credentials";

class QOVRoleProvider final : public kvo::credentials::Provider, public kvo::credentials::Expiry {
 public:
  std::shared_ptr<kvo::qovmetadata::QOVMetadata> Client;
  std::chrono::nanoseconds ExpiryWindow{0};

  bool IsExpired() override { return Expiry::IsExpired(); }
  commons::errors::Result<kvo::credentials::Value> Retrieve() override;
};

struct qovRoleCredRespBody {
  std::optional<kvo::credentials::Time> Expiration;
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string Token;
  std::string Code;
  std::string Message;
};

// The names of the attached roles, one per line of the answer.
commons::errors::Result<std::vector<std::string>> requestCredList(
    const kvo::qovmetadata::QOVMetadata& client);
commons::errors::Result<qovRoleCredRespBody> requestCred(
    const kvo::qovmetadata::QOVMetadata& client, const std::string& credsName);

}  // namespace kvo::credentials::qovrolecreds
