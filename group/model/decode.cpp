/*
 * Decodes JSON values into strings, integers, maps, typed values and records. A value of the wrong
 * kind goes to Decoder::Mismatch, which keeps only the first one, labelled with the dotted path of
 * the Scope keys pushed while each field decodes. A typed value's own refusal goes to
 * Decoder::Fail and makes record and list decoding stop. Each record gets a TypeName and a Decode
 * from a macro over a constant field table, which DecodeRecord walks.
 */
#include "group/model/decode.h"

#include <cctype>
#include <charconv>

#include "commons/text/format.h"

namespace group::model {
namespace {

using Kind = JsonValue::Kind;

// Null leaves out untouched, and any kind other than a number is a mismatch that names the kind,
// e.g. "string".
template <class I>
void DecodeInteger(Decoder& d, const JsonValue& v, I& out) {
  if (v.kind == Kind::kNull) return;
  if (v.kind != Kind::kNumber) {
    d.Mismatch(KindName(v.kind), TypeName(std::type_identity<I>{}));
    return;
  }
  // A fraction, an exponent, a sign on an unsigned field or too many digits do not fit.
  I value{};
  const char* end = v.text.data() + v.text.size();
  // from_chars takes only an optional minus and decimal digits and must use up the whole text. So
  // -0 gives 0 for int64 but is refused for uint64, and 1.0 or 1e3 stop early; the error quotes
  // the number text.
  const auto [ptr, ec] = std::from_chars(v.text.data(), end, value);
  if (ec != std::errc() || ptr != end) {
    d.Mismatch("number " + v.text, TypeName(std::type_identity<I>{}));
    return;
  }
  // out changes only after a full parse, so a refused number keeps the earlier value.
  out = value;
}

// The four typed values that are given as JSON texts.
template <class T>
void DecodeText(Decoder& d, const JsonValue& v, T& out) {
  if (v.kind == Kind::kNull) return;
  if (v.kind != Kind::kString) {
    d.Mismatch(KindName(v.kind), TypeName(std::type_identity<T>{}));
    return;
  }
  // The type's own error becomes the failure as it is, without the json prefix or a field path,
  // and it stops decoding.
  if (commons::errors::Error err = out.UnmarshalText(v.text)) d.Fail(err);
}

// The next character of a member name, folded, or -1 for one that folds to no ASCII letter.
int NextFolded(std::string_view name, size_t& i) {
  // Reads one to three bytes of name starting at i and moves i past them; an ASCII byte folds with
  // tolower.
  const auto b = static_cast<unsigned char>(name[i]);
  if (b < 0x80) {
    ++i;
    return std::tolower(b);
  }
  // substr clips at the end of name, so a cut-short sequence does not compare equal and falls
  // through to -1.
  if (name.substr(i, 3) == "\xE2\x84\xAA") {  // KELVIN SIGN
    i += 3;
    return 'k';
  }
  if (name.substr(i, 2) == "\xC5\xBF") {  // LATIN SMALL LETTER LONG S
    i += 2;
    return 's';
  }
  // -1 equals no lowered key character, so EqualFoldKey fails on it.
  return -1;
}

// Each table ties a JSON key to a member through FieldOf; matching and error paths use the key,
// not the member's name.
constexpr Field<Core> kCoreFields[] = {
    FieldOf<&Core::ThingKrn>("ThingKrn"),
    FieldOf<&Core::CertKrn>("CertKrn"),
};
constexpr Field<Device> kDeviceFields[] = {
    FieldOf<&Device::ThingKrn>("ThingKrn"),
    FieldOf<&Device::CertKrn>("CertKrn"),
};
constexpr Field<MetricsConfig> kMetricsConfigFields[] = {
    FieldOf<&MetricsConfig::AggregationFrequency>("AggregationFrequency"),
    FieldOf<&MetricsConfig::UploadFrequency>("UploadFrequency"),
};
constexpr Field<GroupOwnerDefinition> kGroupOwnerFields[] = {
    FieldOf<&GroupOwnerDefinition::AutoAddGroupOwner>("AutoAddGroupOwner"),
    FieldOf<&GroupOwnerDefinition::GroupOwner>("GroupOwner"),
};
constexpr Field<TarnboxMetadataDefinition> kTarnboxMetadataFields[] = {
    FieldOf<&TarnboxMetadataDefinition::LastModifiedTime>("LastModifiedTime"),
    FieldOf<&TarnboxMetadataDefinition::ContentMD5>("ContentMD5"),
    FieldOf<&TarnboxMetadataDefinition::ContentLength>("ContentLength"),
};
constexpr Field<ResourceDataDefinition> kResourceDataFields[] = {
    FieldOf<&ResourceDataDefinition::SourcePath>("SourcePath"),
    FieldOf<&ResourceDataDefinition::DestinationPath>("DestinationPath"),
    FieldOf<&ResourceDataDefinition::GroupOwnerSetting>("GroupOwnerSetting"),
    FieldOf<&ResourceDataDefinition::TarnboxKrn>("TarnboxKrn"),
    FieldOf<&ResourceDataDefinition::TarnboxMetadata>("TarnboxMetadata"),
};
constexpr Field<ResourceDefinition> kResourceFields[] = {
    FieldOf<&ResourceDefinition::Id>("Id"),
    FieldOf<&ResourceDefinition::Type>("Type"),
    FieldOf<&ResourceDefinition::ArtifactKrn>("ArtifactKrn"),
    FieldOf<&ResourceDefinition::Data>("Data"),
};
constexpr Field<ResourceAccessDefinition> kResourceAccessFields[] = {
    FieldOf<&ResourceAccessDefinition::ResourceId>("ResourceId"),
    FieldOf<&ResourceAccessDefinition::Permission>("Permission"),
};
constexpr Field<Env> kEnvFields[] = {
    FieldOf<&Env::AccessSysfs>("AccessSysfs"),
    FieldOf<&Env::Variables>("Variables"),
    FieldOf<&Env::ResourceAccessPolicies>("ResourceAccessPolicies"),
};
constexpr Field<FunctionDeploymentConfiguration> kDeploymentFields[] = {
    FieldOf<&FunctionDeploymentConfiguration::Priority>("Priority"),
    FieldOf<&FunctionDeploymentConfiguration::Pinned>("Pinned"),
    FieldOf<&FunctionDeploymentConfiguration::Executable>("Executable"),
    FieldOf<&FunctionDeploymentConfiguration::ExecArgs>("ExecArgs"),
    FieldOf<&FunctionDeploymentConfiguration::CodeSha256>("CodeSha256"),
    FieldOf<&FunctionDeploymentConfiguration::CodeSize>("CodeSize"),
    FieldOf<&FunctionDeploymentConfiguration::Description>("Description"),
    FieldOf<&FunctionDeploymentConfiguration::Handler>("Handler"),
    FieldOf<&FunctionDeploymentConfiguration::Runtime>("Runtime"),
    FieldOf<&FunctionDeploymentConfiguration::MemorySize>("MemorySize"),
    FieldOf<&FunctionDeploymentConfiguration::Timeout>("Timeout"),
    FieldOf<&FunctionDeploymentConfiguration::Environment>("Environment"),
};
// Here the key differs from the member: the JSON member DeploymentConfiguration fills
// FunctionDeploymentConfiguration.
constexpr Field<TesselDefinition> kTesselFields[] = {
    FieldOf<&TesselDefinition::FunctionKrn>("FunctionKrn"),
    FieldOf<&TesselDefinition::ArtifactKrn>("ArtifactKrn"),
    FieldOf<&TesselDefinition::FunctionDeploymentConfiguration>("DeploymentConfiguration"),
};
constexpr Field<SubscriptionDefinition> kSubscriptionFields[] = {
    FieldOf<&SubscriptionDefinition::Id>("Id"),
    FieldOf<&SubscriptionDefinition::Source>("Source"),
    FieldOf<&SubscriptionDefinition::Subject>("Subject"),
    FieldOf<&SubscriptionDefinition::Target>("Target"),
};
constexpr Field<ShadowDefinition> kShadowFields[] = {
    FieldOf<&ShadowDefinition::ThingKrn>("ThingKrn"),
};
constexpr Field<CertFingerprintDefinition> kCertFingerprintFields[] = {
    FieldOf<&CertFingerprintDefinition::Fingerprint>("Fingerprint"),
    FieldOf<&CertFingerprintDefinition::ThingKrn>("ThingKrn"),
};
constexpr Field<LoggingConfigDefinition> kLoggingConfigFields[] = {
    FieldOf<&LoggingConfigDefinition::Type>("Type"),
    FieldOf<&LoggingConfigDefinition::Component>("Component"),
    FieldOf<&LoggingConfigDefinition::Level>("Level"),
    FieldOf<&LoggingConfigDefinition::Retention>("Retention"),
    FieldOf<&LoggingConfigDefinition::Space>("Space"),
};

}  // namespace

void Decoder::Mismatch(std::string_view what, std::string_view typeName) {
  // Only the first mismatch is kept, and decoding carries on after each one.
  if (mismatch_) return;
  // An empty path means the top-level value had the wrong kind, e.g. an array given for a whole
  // record.
  if (path_.empty()) {
    mismatch_ =
        commons::text::Errorf("json: cannot unmarshal %s into value of type %s", what, typeName);
    return;
  }
  std::string path;
  // Joins the scoped keys with dots, e.g. Environment, Variables and B give
  // Environment.Variables.B. List items push no key, so an item's field appears under the list's
  // key.
  for (const std::string& key : path_) {
    if (!path.empty()) path += '.';
    path += key;
  }
  mismatch_ = commons::text::Errorf("json: cannot unmarshal %s into field %s of type %s", what,
                                    path, typeName);
}

void Decoder::Fail(commons::errors::Error err) {
  // The first failure wins; Result prefers it over any mismatch, and failed() lets callers stop at
  // once.
  if (!failure_) failure_ = std::move(err);
}

bool EqualFoldKey(std::string_view name, std::string_view key) {
  // Each key character uses up one to three bytes of name. A name that runs out first (as
  // GroupDefinition does against GroupDefinitions) fails, and so does one with bytes left over.
  size_t i = 0;
  for (const char k : key) {
    // Checked before NextFolded, which reads name[i].
    if (i >= name.size()) return false;
    if (NextFolded(name, i) != std::tolower(static_cast<unsigned char>(k))) return false;
  }
  return i == name.size();
}

void Decode(Decoder& d, const JsonValue& v, std::string& out) {
  if (v.kind == Kind::kNull) return;
  if (v.kind != Kind::kString) {
    d.Mismatch(KindName(v.kind), "string");
    return;
  }
  out = v.text;
}

void Decode(Decoder& d, const JsonValue& v, bool& out) {
  if (v.kind == Kind::kNull) return;
  if (v.kind != Kind::kBool) {
    d.Mismatch(KindName(v.kind), "bool");
    return;
  }
  out = v.boolean;
}

void Decode(Decoder& d, const JsonValue& v, int64_t& out) {
  DecodeInteger(d, v, out);
}

void Decode(Decoder& d, const JsonValue& v, uint64_t& out) {
  DecodeInteger(d, v, out);
}

void Decode(Decoder& d, const JsonValue& v, std::map<std::string, std::string>& out) {
  if (v.kind == Kind::kNull) return;
  if (v.kind != Kind::kObject) {
    d.Mismatch(KindName(v.kind), "map of string to string");
    return;
  }
  // Members merge into out, adding or overwriting keys while keys not named stay; each value
  // decodes under a scope named by its key, as in Variables.B.
  for (const JsonMember& member : v.members) {
    // As in a fresh entry: a null value stores the empty text.
    std::string value;
    {
      Decoder::Scope scope(d, member.name);
      Decode(d, member.value, value);
    }
    out[member.name] = std::move(value);
  }
}

// Type names of the typed values as they appear in mismatch texts, e.g. "into field Level of type
// model.LogLevel".
std::string TypeName(std::type_identity<LogLevel>) {
  return "model.LogLevel";
}
std::string TypeName(std::type_identity<StorageType>) {
  return "model.StorageType";
}
std::string TypeName(std::type_identity<ComponentType>) {
  return "model.ComponentType";
}
std::string TypeName(std::type_identity<Retention>) {
  return "model.Retention";
}
std::string TypeName(std::type_identity<Size>) {
  return "model.Size";
}

void Decode(Decoder& d, const JsonValue& v, LogLevel& out) {
  DecodeText(d, v, out);
}
void Decode(Decoder& d, const JsonValue& v, StorageType& out) {
  DecodeText(d, v, out);
}
void Decode(Decoder& d, const JsonValue& v, ComponentType& out) {
  DecodeText(d, v, out);
}
void Decode(Decoder& d, const JsonValue& v, Retention& out) {
  DecodeText(d, v, out);
}

// Unlike the text values, Size gets the raw JSON of the value, so a string, a negative number or
// null reaches its own check, and its error stops decoding.
void Decode(Decoder& d, const JsonValue& v, Size& out) {
  // Every kind, null included, goes to the decoder, whose pattern wants bare digits.
  if (commons::errors::Error err = out.UnmarshalJSON(v.raw)) d.Fail(err);
}

// Gives each record a TypeName of "model." plus its C++ name, and a Decode that hands its field
// table to DecodeRecord. A record declared in decode.h needs a line here and a table above.
#define GROUP_MODEL_RECORD(T, fields)                           \
  std::string TypeName(std::type_identity<T>) {                 \
    return "model." #T;                                         \
  }                                                             \
  void Decode(Decoder& d, const JsonValue& v, T& out) {         \
    DecodeRecord(d, v, out, std::span<const Field<T>>(fields)); \
  }
GROUP_MODEL_RECORD(Core, kCoreFields)
GROUP_MODEL_RECORD(Device, kDeviceFields)
GROUP_MODEL_RECORD(MetricsConfig, kMetricsConfigFields)
GROUP_MODEL_RECORD(GroupOwnerDefinition, kGroupOwnerFields)
GROUP_MODEL_RECORD(TarnboxMetadataDefinition, kTarnboxMetadataFields)
GROUP_MODEL_RECORD(ResourceDataDefinition, kResourceDataFields)
GROUP_MODEL_RECORD(ResourceDefinition, kResourceFields)
GROUP_MODEL_RECORD(ResourceAccessDefinition, kResourceAccessFields)
GROUP_MODEL_RECORD(Env, kEnvFields)
GROUP_MODEL_RECORD(FunctionDeploymentConfiguration, kDeploymentFields)
GROUP_MODEL_RECORD(TesselDefinition, kTesselFields)
GROUP_MODEL_RECORD(SubscriptionDefinition, kSubscriptionFields)
GROUP_MODEL_RECORD(ShadowDefinition, kShadowFields)
GROUP_MODEL_RECORD(CertFingerprintDefinition, kCertFingerprintFields)
GROUP_MODEL_RECORD(LoggingConfigDefinition, kLoggingConfigFields)
#undef GROUP_MODEL_RECORD

}  // namespace group::model
