#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "commons/errors/errors.h"
#include "kvo/request/validation.h"
#include "libs/record/record.h"

// The token service's records, AssumeRole's input and output, and the one
// operation that takes them.
namespace kvo::service::tkr {

struct AssumeRoleInput final : record::Record, kvo::request::Validator {
  std::optional<int64_t> DurationSeconds;
  std::optional<std::string> ExternalId;
  std::optional<std::string> Policy;
  std::optional<std::string> RoleKrn;
  std::optional<std::string> RoleSessionName;
  std::optional<std::string> SerialNumber;
  std::optional<std::string> TokenCode;

  static const record::Type& StaticType();
  const record::Type& type() const override { return StaticType(); }
  commons::errors::Error Validate() const override;
  std::string String() const;
  std::string GoString() const { return String(); }
};

struct AssumedRoleUser final : record::Record {
  std::optional<std::string> Krn;
  std::optional<std::string> AssumedRoleId;

  static const record::Type& StaticType();
  const record::Type& type() const override { return StaticType(); }
  std::string String() const;
  std::string GoString() const { return String(); }
};

// The service's credentials record (not the client's credentials cache).
struct Credentials final : record::Record {
  std::optional<std::string> AccessKeyId;
  std::optional<record::Timestamp> Expiration;
  std::optional<std::string> SecretAccessKey;
  std::optional<std::string> SessionToken;

  static const record::Type& StaticType();
  const record::Type& type() const override { return StaticType(); }
  std::string String() const;
  std::string GoString() const { return String(); }
};

struct AssumeRoleOutput final : record::Record {
  std::shared_ptr<tkr::AssumedRoleUser> AssumedRoleUser;
  std::shared_ptr<tkr::Credentials> Credentials;
  std::optional<int64_t> PackedPolicySize;

  static const record::Type& StaticType();
  const record::Type& type() const override { return StaticType(); }
  std::string String() const;
  std::string GoString() const { return String(); }
};

// What the assume-role credentials provider calls: the token service's
// AssumeRole. The client implements it; the provider, above this package,
// sees only this.
class AssumeRoler {
 public:
  virtual ~AssumeRoler() = default;
  virtual commons::errors::Result<std::shared_ptr<AssumeRoleOutput>> AssumeRole(
      std::shared_ptr<AssumeRoleInput> input) = 0;
};

}  // namespace kvo::service::tkr
