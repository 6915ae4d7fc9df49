/*
 * Plain aggregates for the group document, nested so that cores, devices, resources, functions,
 * subscriptions, shadows, certificate fingerprints and logging settings each have a struct. Every
 * struct compares member by member through a defaulted equality, so two whole records can be
 * compared with ==. Logging settings hold the checked types, which decode and validate their own
 * text.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "group/model/types.h"

// The records of the group document. A field the document does not give keeps its zero value.
namespace group::model {

struct Core {
  std::string ThingKrn;
  std::string CertKrn;
  bool operator==(const Core&) const = default;
};

struct Device {
  std::string ThingKrn;
  std::string CertKrn;
  bool operator==(const Device&) const = default;
};

struct MetricsConfig {
  std::string AggregationFrequency;
  std::string UploadFrequency;
  bool operator==(const MetricsConfig&) const = default;
};

struct GroupOwnerDefinition {
  bool AutoAddGroupOwner = false;
  std::string GroupOwner;
  bool operator==(const GroupOwnerDefinition&) const = default;
};

struct TarnboxMetadataDefinition {
  uint64_t LastModifiedTime = 0;
  std::string ContentMD5;
  uint64_t ContentLength = 0;
  bool operator==(const TarnboxMetadataDefinition&) const = default;
};

struct ResourceDataDefinition {
  std::string SourcePath;
  std::string DestinationPath;
  // Nested records compare member by member as part of this struct's equality.
  GroupOwnerDefinition GroupOwnerSetting;
  std::string TarnboxKrn;
  TarnboxMetadataDefinition TarnboxMetadata;
  bool operator==(const ResourceDataDefinition&) const = default;
};

struct ResourceDefinition {
  std::string Id;
  std::string Type;
  std::string ArtifactKrn;
  ResourceDataDefinition Data;
  bool operator==(const ResourceDefinition&) const = default;
};

struct ResourceAccessDefinition {
  std::string ResourceId;
  std::string Permission;
  bool operator==(const ResourceAccessDefinition&) const = default;
};

struct Env {
  bool AccessSysfs = false;
  // std::map keeps names sorted and unique, so equality does not depend on the order in which
  // variables are written.
  std::map<std::string, std::string> Variables;
  // Kept in order; equality compares the policies pairwise, in that order.
  std::vector<ResourceAccessDefinition> ResourceAccessPolicies;
  bool operator==(const Env&) const = default;
};

struct FunctionDeploymentConfiguration {
  int64_t Priority = 0;
  bool Pinned = false;
  std::string Executable;
  std::vector<std::string> ExecArgs;
  std::string CodeSha256;
  int64_t CodeSize = 0;
  std::string Description;
  std::string Handler;
  std::string Runtime;
  int64_t MemorySize = 0;
  int64_t Timeout = 0;
  Env Environment;
  bool operator==(const FunctionDeploymentConfiguration&) const = default;
};

// One function of the group.
struct TesselDefinition {
  std::string FunctionKrn;
  std::string ArtifactKrn;
  // The member shares its type's name, so the type is written with model:: to keep the two apart.
  model::FunctionDeploymentConfiguration
      FunctionDeploymentConfiguration;  // key "DeploymentConfiguration"
  bool operator==(const TesselDefinition&) const = default;
};

struct SubscriptionDefinition {
  std::string Id;
  std::string Source;
  std::string Subject;
  std::string Target;
  bool operator==(const SubscriptionDefinition&) const = default;
};

struct ShadowDefinition {
  std::string ThingKrn;
  bool operator==(const ShadowDefinition&) const = default;
};

// A client certificate a device may present: the SHA-256 fingerprint (64 lower-case hexadecimal
// digits) and the resource name of the thing it belongs to.
struct CertFingerprintDefinition {
  std::string Fingerprint;
  std::string ThingKrn;
  bool operator==(const CertFingerprintDefinition&) const = default;
};

struct LoggingConfigDefinition {
  StorageType Type;
  ComponentType Component;
  // A Level the document does not give stays at 0, which Valid rejects and String aborts on.
  LogLevel Level;
  // Qualified for the same reason as the function's configuration: the member shares the type's
  // name.
  model::Retention Retention;
  // Held in bytes, although the document gives kilobytes.
  Size Space;
  bool operator==(const LoggingConfigDefinition&) const = default;
};

}  // namespace group::model
