#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "commons/errors/errors.h"
#include "group/model/records.h"

namespace group::config {

// Names the directory of the group document.
inline constexpr std::string_view kGroupDefinitionFileDirEnv = "GROUP_DEFINITION_FILE_DIR";

// The group document is read only as a regular file of at most this size: far beyond any
// real group, and decoded into a tree several times as large.
inline constexpr size_t kMaxGroupConfigFileSize = size_t{16} << 20;

// A definitions entry: its list under the key "Content".
template <class T>
struct ContentList {
  std::vector<T> Content;
  bool operator==(const ContentList&) const = default;
};

struct GroupConfiguration {
  model::MetricsConfig Metrics;
  bool operator==(const GroupConfiguration&) const = default;
};

struct Definitions {
  ContentList<model::ResourceDefinition> Resources;
  ContentList<model::TesselDefinition> Tessels;
  ContentList<model::SubscriptionDefinition> Subscriptions;
  ContentList<model::ShadowDefinition> ShadowSync;
  ContentList<model::CertFingerprintDefinition> ClientCertFingerprints;
  ContentList<model::LoggingConfigDefinition> LoggingConfig;  // key "Logging"
  bool operator==(const Definitions&) const = default;
};

// The group document (group.json).
struct GroupConfig {
  std::string Krn;
  std::string Version;
  std::string Region;
  std::vector<model::Core> Cores;
  std::vector<model::Device> Devices;
  GroupConfiguration Configuration;
  Definitions GroupDefinitions;
  bool operator==(const GroupConfig&) const = default;
};

// The document of the directory named by GROUP_DEFINITION_FILE_DIR, completed as
// NewGroupConfig does; "GROUP_DEFINITION_FILE_DIR environment variable is missing" when the
// variable is unset or empty.
commons::errors::Result<GroupConfig> NewDefaultGroupConfig();

// Reads and decodes <configDir>/group.json, then fills resource group owners, gives file-system
// logging without limits a default space, points every function of the document at the router
// and shadow functions, and appends the built-in system functions. Each call makes a fresh
// document; any error is returned unchanged and no document with it.
commons::errors::Result<GroupConfig> NewGroupConfig(std::string_view configDir);

// <configDir>/group.json, lexically cleaned, once the directory's status could be taken.
commons::errors::Result<std::string> GroupConfigFile(std::string_view configDir);

// Decoding alone, without the completion steps.
commons::errors::Result<GroupConfig> DecodeGroupConfig(std::string_view document);

// The built-in system functions, appended in this order while their switches are on. The
// switches are all on and nothing changes them.
struct SystemFunctionSwitches {
  bool Linkwarden = true;
  bool Router = true;
  bool ShadowService = true;
  bool ShadowSyncManager = true;
  bool Tes = true;
  bool DeviceCertificateManager = true;
};
const SystemFunctionSwitches& systemFunctionSwitches();
std::vector<model::TesselDefinition> SystemFunctions(const SystemFunctionSwitches& switches);

}  // namespace group::config
