/*
 * Describes the token service's records to the record library. Each StaticType builds its Type
 * once and lists the members in order with the tags ("type", "min", "required", "timestampFormat")
 * that the library reads. AssumeRoleInput validates by passing itself to
 * kvo::protocol::ValidateRecord, which works from this description rather than from per-field
 * code. Every String is the Prettify text of the record.
 */
#include "service/tkr/api.h"

#include "kvo/kvoutil/kvoutil.h"
#include "private/protocol/validate.h"

namespace kvo::service::tkr {

using record::member;
using record::Tags;

const record::Type& AssumeRoleInput::StaticType() {
  // The function-local static is built on first use and shared afterwards. The member list fixes
  // the order in which the library sees the fields.
  static const record::Type t = record::make_type<AssumeRoleInput>(
      "AssumeRoleInput", Tags{{"type", "structure"}},
      {
          member<&AssumeRoleInput::DurationSeconds>("DurationSeconds",
                                                    {{"type", "integer"}, {"min", "900"}}),
          member<&AssumeRoleInput::ExternalId>("ExternalId", {{"type", "string"}, {"min", "2"}}),
          member<&AssumeRoleInput::Policy>("Policy", {{"type", "string"}, {"min", "1"}}),
          member<&AssumeRoleInput::RoleKrn>(
              "RoleKrn", {{"type", "string"}, {"min", "20"}, {"required", "true"}}),
          member<&AssumeRoleInput::RoleSessionName>(
              "RoleSessionName", {{"type", "string"}, {"min", "2"}, {"required", "true"}}),
          member<&AssumeRoleInput::SerialNumber>("SerialNumber",
                                                 {{"type", "string"}, {"min", "9"}}),
          member<&AssumeRoleInput::TokenCode>("TokenCode", {{"type", "string"}, {"min", "6"}}),
      });
  return t;
}

commons::errors::Error AssumeRoleInput::Validate() const {
  // No per-field checks live here. Changing a tag in StaticType changes what this reports.
  return kvo::protocol::ValidateRecord(*this);
}

// AssumedRoleUser, Credentials and AssumeRoleOutput do not derive from Validator, so their
// required and min tags are not checked through a Validate of their own.
const record::Type& AssumedRoleUser::StaticType() {
  static const record::Type t = record::make_type<AssumedRoleUser>(
      "AssumedRoleUser", Tags{{"type", "structure"}},
      {
          member<&AssumedRoleUser::Krn>("Krn",
                                        {{"type", "string"}, {"min", "20"}, {"required", "true"}}),
          member<&AssumedRoleUser::AssumedRoleId>(
              "AssumedRoleId", {{"type", "string"}, {"min", "2"}, {"required", "true"}}),
      });
  return t;
}

const record::Type& Credentials::StaticType() {
  static const record::Type t = record::make_type<Credentials>(
      "Credentials", Tags{{"type", "structure"}},
      {
          member<&Credentials::AccessKeyId>(
              "AccessKeyId", {{"type", "string"}, {"min", "16"}, {"required", "true"}}),
          member<&Credentials::Expiration>(
              "Expiration",
              {{"type", "timestamp"}, {"timestampFormat", "iso8601"}, {"required", "true"}}),
          member<&Credentials::SecretAccessKey>("SecretAccessKey",
                                                {{"type", "string"}, {"required", "true"}}),
          member<&Credentials::SessionToken>("SessionToken",
                                             {{"type", "string"}, {"required", "true"}}),
      });
  return t;
}

const record::Type& AssumeRoleOutput::StaticType() {
  static const record::Type t = record::make_type<AssumeRoleOutput>(
      "AssumeRoleOutput", Tags{{"type", "structure"}},
      {
          member<&AssumeRoleOutput::AssumedRoleUser>("AssumedRoleUser", {{"type", "structure"}}),
          member<&AssumeRoleOutput::Credentials>("Credentials", {{"type", "structure"}}),
          member<&AssumeRoleOutput::PackedPolicySize>("PackedPolicySize", {{"type", "integer"}}),
      });
  return t;
}

// Prettify prints the record through its Type; GoString returns the same text.
std::string AssumeRoleInput::String() const {
  return kvo::kvoutil::Prettify(*this);
}
std::string AssumedRoleUser::String() const {
  return kvo::kvoutil::Prettify(*this);
}
std::string Credentials::String() const {
  return kvo::kvoutil::Prettify(*this);
}
std::string AssumeRoleOutput::String() const {
  return kvo::kvoutil::Prettify(*this);
}

}  // namespace kvo::service::tkr
