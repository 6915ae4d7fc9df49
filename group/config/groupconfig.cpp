/*
 * Loads the group document and completes it for start-up. NewDefaultGroupConfig takes the
 * directory from GROUP_DEFINITION_FILE_DIR. GroupConfigFile checks that directory with stat and
 * builds the cleaned path, and NewGroupConfig reads the file under a size bound and decodes it.
 * NewGroupConfig then runs three completion passes in place and appends the built-in functions.
 * Decoding is table-driven: each Decode overload pairs JSON keys with members for
 * model::DecodeRecord, and the TypeName overloads supply the type names that decode errors quote.
 * Any error ends the load at once, with no partial document returned.
 */
#include "group/config/groupconfig.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "commons/files/files.h"
#include "commons/text/env.h"
#include "commons/text/format.h"
#include "commons/text/strings.h"
#include "group/fileUtils/fileutils.h"
#include "group/model/decode.h"

namespace group::config {

// Nests through the element's own TypeName, so a ContentList of model::LoggingConfigDefinition
// reads "config.ContentList of model.LoggingConfigDefinition" in decode errors.
template <class T>
std::string TypeName(std::type_identity<ContentList<T>>) {
  return "config.ContentList of " + TypeName(std::type_identity<T>{});
}
std::string TypeName(std::type_identity<GroupConfiguration>) {
  return "config.GroupConfiguration";
}
std::string TypeName(std::type_identity<Definitions>) {
  return "config.Definitions";
}
std::string TypeName(std::type_identity<GroupConfig>) {
  return "config.GroupConfig";
}

// Only the key "Content" is read. The tests show that a null Content leaves an empty list, while
// an object there is refused with a "list of" type error.
template <class T>
void Decode(model::Decoder& d, const model::JsonValue& v, ContentList<T>& out) {
  static constexpr model::Field<ContentList<T>> kFields[] = {
      model::FieldOf<&ContentList<T>::Content>("Content"),
  };
  model::DecodeRecord(d, v, out, std::span<const model::Field<ContentList<T>>>(kFields));
}

void Decode(model::Decoder& d, const model::JsonValue& v, GroupConfiguration& out) {
  static constexpr model::Field<GroupConfiguration> kFields[] = {
      model::FieldOf<&GroupConfiguration::Metrics>("Metrics"),
  };
  model::DecodeRecord(d, v, out, std::span<const model::Field<GroupConfiguration>>(kFields));
}

// The JSON key "Logging" fills the member LoggingConfig; every other key matches its member name.
void Decode(model::Decoder& d, const model::JsonValue& v, Definitions& out) {
  static constexpr model::Field<Definitions> kFields[] = {
      model::FieldOf<&Definitions::Resources>("Resources"),
      model::FieldOf<&Definitions::Tessels>("Tessels"),
      model::FieldOf<&Definitions::Subscriptions>("Subscriptions"),
      model::FieldOf<&Definitions::ShadowSync>("ShadowSync"),
      model::FieldOf<&Definitions::ClientCertFingerprints>("ClientCertFingerprints"),
      model::FieldOf<&Definitions::LoggingConfig>("Logging"),
  };
  model::DecodeRecord(d, v, out, std::span<const model::Field<Definitions>>(kFields));
}

// Keys that are not in the table are skipped, as the test document's "Unknown" object shows, so
// extra top-level data never fails a load.
void Decode(model::Decoder& d, const model::JsonValue& v, GroupConfig& out) {
  static constexpr model::Field<GroupConfig> kFields[] = {
      model::FieldOf<&GroupConfig::Krn>("Krn"),
      model::FieldOf<&GroupConfig::Version>("Version"),
      model::FieldOf<&GroupConfig::Region>("Region"),
      model::FieldOf<&GroupConfig::Cores>("Cores"),
      model::FieldOf<&GroupConfig::Devices>("Devices"),
      model::FieldOf<&GroupConfig::Configuration>("Configuration"),
      model::FieldOf<&GroupConfig::GroupDefinitions>("GroupDefinitions"),
  };
  model::DecodeRecord(d, v, out, std::span<const model::Field<GroupConfig>>(kFields));
}

namespace {

constexpr int64_t kDefaultLoggingSpace = 131072;  // bytes: 128 kilobytes
constexpr std::string_view kShadowServiceKrn = "krn:kvo:tessel:::function:DWShadowService";
constexpr std::string_view kRouterKrn = "krn:kvo:tessel:::function:DWRouter";

// A resource's group owner comes from its source file when asked for; a failed lookup leaves
// no owner rather than failing the load.
void resolveResourceGroupOwner(GroupConfig& config) {
  // Each resource is taken by reference, so the owner is written into the loaded document itself.
  for (model::ResourceDefinition& resource : config.GroupDefinitions.Resources.Content) {
    model::GroupOwnerDefinition& owner = resource.Data.GroupOwnerSetting;
    if (!owner.AutoAddGroupOwner) continue;
    auto [name, err] = fileutils::GetFileGroupOwner(resource.Data.SourcePath);
    // A failed lookup overwrites any owner the document gave with an empty string: a "given" owner
    // whose source file is missing ends up as "".
    owner.GroupOwner = err ? std::string() : std::move(name);
  }
}

// An explicit Space of 0 is refused during decoding, so a Space of 0 here can only mean it was
// absent. A Retention of zero covers both an absent retention and "0s". A FileSystem entry with
// "Retention":"1h" keeps Space 0, and entries of any other type are left alone.
void addDefaultLoggingSpace(GroupConfig& config) {
  for (model::LoggingConfigDefinition& entry : config.GroupDefinitions.LoggingConfig.Content) {
    if (entry.Type == "FileSystem" && entry.Retention.value().count() == 0 &&
        entry.Space.value() == 0) {
      entry.Space = model::Size(kDefaultLoggingSpace);
    }
  }
}

// operator[] inserts or overwrites, so a document value such as "elsewhere" for
// ROUTER_FUNCTION_KRN is replaced, while the function's other variables are kept.
void injectEnvVariable(GroupConfig& config) {
  for (model::TesselDefinition& tessel : config.GroupDefinitions.Tessels.Content) {
    auto& variables = tessel.FunctionDeploymentConfiguration.Environment.Variables;
    variables["SHADOW_FUNCTION_KRN"] = kShadowServiceKrn;
    variables["ROUTER_FUNCTION_KRN"] = kRouterKrn;
  }
}

}  // namespace

commons::errors::Result<GroupConfig> DecodeGroupConfig(std::string_view document) {
  GroupConfig config;
  // On failure the error from the decoder is passed on unchanged, with a default-constructed
  // config.
  if (commons::errors::Error err = model::DecodeJson(document, config)) return {{}, err};
  return {std::move(config), {}};
}

commons::errors::Result<std::string> GroupConfigFile(std::string_view configDir) {
  const std::string dir(configDir);
  struct stat info {};
  // Only the status is taken, so a path naming a plain file passes here. Whether group.json can be
  // read is settled later, when the file itself is opened.
  if (::stat(dir.c_str(), &info) != 0) {
    const std::string cause =
        commons::text::Format("stat %s: %s", dir, commons::files::SystemErrorText(errno));
    return {{},
            commons::text::Errorf("configDir is invalid, configDir: %v, error: %s", dir, cause)};
  }
  // Cleaning is lexical. "<dir>//group/./" gives "<dir>/group/group.json", "." gives "group.json",
  // and "/" gives "/group.json".
  return {commons::text::CleanPath(dir + "/group.json"), {}};
}

commons::errors::Result<GroupConfig> NewGroupConfig(std::string_view configDir) {
  auto [path, pathErr] = GroupConfigFile(configDir);
  if (pathErr) return {{}, pathErr};
  auto [document, readErr] = commons::files::ReadRegularFile(path, kMaxGroupConfigFileSize);
  // Only the size error gets a "read <path>: " prefix, for example "read <dir>/group.json: larger
  // than 16777216 bytes". Other read errors, such as "open …: not a regular file", are returned as
  // produced.
  if (readErr.As<commons::files::FileTooLargeError>()) {
    return {{}, commons::text::Errorf("read %s: %v", path, readErr)};
  }
  if (readErr) return {{}, readErr};
  auto [config, decodeErr] = DecodeGroupConfig(document);
  if (decodeErr) return {{}, decodeErr};
  // The three passes need the decoded document. Injection must come before the built-ins are
  // appended, or the built-ins would get the injected variables too.
  resolveResourceGroupOwner(config);
  addDefaultLoggingSpace(config);
  injectEnvVariable(config);
  // After the injection, so the built-ins carry only their own variables.
  for (model::TesselDefinition& builtin : SystemFunctions(systemFunctionSwitches())) {
    config.GroupDefinitions.Tessels.Content.push_back(std::move(builtin));
  }
  return {std::move(config), {}};
}

commons::errors::Result<GroupConfig> NewDefaultGroupConfig() {
  const std::string name(kGroupDefinitionFileDirEnv);
  const std::string dir = commons::text::Getenv(name);
  // An unset variable and an empty one both reach this line and get the same error text.
  if (dir.empty()) return {{}, commons::text::Errorf("%s environment variable is missing", name)};
  return NewGroupConfig(dir);
}

}  // namespace group::config
