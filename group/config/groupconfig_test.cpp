/*
 * Tests the loading path end to end: decoded fields, completion passes, directory and file errors,
 * and the built-in list. GroupConfigTest writes group.json into its own temporary directory and
 * loads it through NewDefaultGroupConfig, as start-up does. A few tests call NewGroupConfig or
 * GroupConfigFile directly to reach directory and file errors. ExpectedBuiltins spells the six
 * system functions out independently of SystemFunctions, so a change on either side breaks the
 * comparisons. Error texts are compared character for character, so rewording any message in the
 * decoder or the file helpers means updating the tables here.
 */
#include "group/config/groupconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "commons/testkit/irregular_files.h"
#include "commons/testkit/scoped_env.h"
#include "commons/testkit/temp_dir.h"
#include "group/fileUtils/fileutils.h"

namespace group::config {
namespace {

using Variables = std::map<std::string, std::string>;

// Sets every section at least once and adds cases the loader must handle. These are an unknown key
// to skip, a ContentLength at the uint64_t maximum, a negative Priority, a ROUTER_FUNCTION_KRN
// that injection must overwrite, and an owner that must stay because AutoAddGroupOwner is false.
// Two logging entries cover a FileSystem entry with Space 64 and a non-file-system entry with only
// a Retention.
constexpr char kFullDocument[] = R"({
  "Krn": "krn:kvo:duskwillow:eu-west-1:123456789012:/duskwillow/groups/g-1",
  "Version": "v-42",
  "Region": "eu-west-1",
  "Cores": [{"ThingKrn": "krn:kvo:iot:eu-west-1:123456789012:thing/core-1",
             "CertKrn": "krn:kvo:iot:eu-west-1:123456789012:cert/c1"}],
  "Devices": [{"ThingKrn": "krn:kvo:iot:eu-west-1:123456789012:thing/Sensor-1",
               "CertKrn": "krn:kvo:iot:eu-west-1:123456789012:cert/d1"},
              {"ThingKrn": "krn:kvo:iot:eu-west-1:123456789012:thing/Sensor-2"}],
  "Configuration": {"Metrics": {"AggregationFrequency": "60", "UploadFrequency": "300"}},
  "Unknown": {"ignored": [1, 2, {"x": null}]},
  "GroupDefinitions": {
    "Resources": {"Content": [{
      "Id": "r1", "Type": "Tarnbox", "ArtifactKrn": "krn:kvo:tarnbox:::bucket/models",
      "Data": {"SourcePath": "/src", "DestinationPath": "/dest",
               "GroupOwnerSetting": {"AutoAddGroupOwner": false, "GroupOwner": "staff"},
               "TarnboxKrn": "krn:kvo:tarnbox:::bucket/models/m.zip",
               "TarnboxMetadata": {"LastModifiedTime": 1700000000000, "ContentMD5": "abc==",
                                   "ContentLength": 18446744073709551615}}}]},
    "Tessels": {"Content": [{
      "FunctionKrn": "krn:kvo:tessel:::function:Counter",
      "ArtifactKrn": "krn:kvo:tessel:::artifact/counter",
      "DeploymentConfiguration": {
        "Priority": -3, "Pinned": true, "Executable": "counter", "ExecArgs": ["-v", "--x=1"],
        "CodeSha256": "beef", "CodeSize": 2048, "Description": "counts", "Handler": "main",
        "Runtime": "custom-1.0", "MemorySize": 65536, "Timeout": 30,
        "Environment": {"AccessSysfs": true,
                        "Variables": {"MODE": "fast", "ROUTER_FUNCTION_KRN": "elsewhere"},
                        "ResourceAccessPolicies": [{"ResourceId": "r1", "Permission": "ro"}]}}}]},
    "Subscriptions": {"Content": [{"Id": "s1", "Source": "cloud", "Subject": "a/b",
                                   "Target": "krn:kvo:tessel:::function:Counter"}]},
    "ShadowSync": {"Content": [{"ThingKrn": "krn:kvo:iot:eu-west-1:123456789012:thing/Sensor-1"}]},
    "ClientCertFingerprints": {"Content": [
      {"Fingerprint": "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "ThingKrn": "krn:kvo:iot:eu-west-1:123456789012:thing/Sensor-1"}]},
    "Logging": {"Content": [
      {"Type": "FileSystem", "Component": "DuskwillowSystem", "Level": "INFO", "Space": 64},
      {"Type": "KVOSkylantern", "Component": "Tessel", "Level": "DEBUG", "Retention": "720h"}]}
  }
})";

// The six built-in system functions, written out in full.
std::vector<model::TesselDefinition> ExpectedBuiltins() {
  // Sets only the fields in which built-ins differ from a default TesselDefinition. Everything
  // else stays default, and the whole record is compared through operator==.
  auto builtin = [](const char* name, const char* executable, int64_t timeout, Variables vars) {
    model::TesselDefinition t;
    t.FunctionKrn = std::string("krn:kvo:tessel:::function:") + name;
    t.FunctionDeploymentConfiguration.Pinned = true;
    t.FunctionDeploymentConfiguration.Runtime = "BYOR";
    t.FunctionDeploymentConfiguration.Executable = executable;
    t.FunctionDeploymentConfiguration.Timeout = timeout;
    t.FunctionDeploymentConfiguration.Environment.Variables = std::move(vars);
    return t;
  };
  // Vector equality is ordered, so this list must keep the order SystemFunctions appends in.
  return {
      builtin("DWLinkwarden", "linkwarden", 3,
              {{"GROUP_DEFINITION_FILE_DIR", "/group"},
               {"DWC_MQTT_SERVER_CRT", "/state/server/server.crt"},
               {"DWC_MQTT_SERVER_KEY", "/state/server/server.key"},
               {"ROUTER_FUNCTION_KRN", "krn:kvo:tessel:::function:DWRouter"},
               {"DCM_FUNCTION_KRN", "krn:kvo:tessel:::function:DWDeviceCertificateManager"}}),
      builtin("DWRouter", "router", 3,
              {{"SHADOW_FUNCTION_KRN", "krn:kvo:tessel:::function:DWShadowService"},
               {"SYNC_MANAGER_FUNCTION_KRN", "krn:kvo:tessel:::function:DWShadowSyncManager"},
               {"LINK_WARDEN_FUNCTION_KRN", "krn:kvo:tessel:::function:DWLinkwarden"},
               {"GROUP_DEFINITION_FILE_DIR", "/group"}}),
      builtin("DWShadowService", "phantil", 3,
              {{"DWC_SQLITE_DB_PATH", "/state/shadow/shadow.db"},
               {"ROUTER_FUNCTION_KRN", "krn:kvo:tessel:::function:DWRouter"}}),
      builtin("DWShadowSyncManager", "syncmanager", 3,
              {{"SHADOW_FUNCTION_KRN", "krn:kvo:tessel:::function:DWShadowService"},
               {"DWC_SQLITE_DB_PATH", "/state/shadow/shadow.db"},
               {"GROUP_DEFINITION_FILE_DIR", "/group"}}),
      builtin("DWTES", "tes", 10, {}),
      builtin("DWDeviceCertificateManager", "certmanager", 3,
              {{"LINK_WARDEN_FUNCTION_KRN", "krn:kvo:tessel:::function:DWLinkwarden"},
               {"DWC_MQTT_SERVER_CRT", "/state/server/server.crt"},
               {"DWC_MQTT_SERVER_KEY", "/state/server/server.key"}}),
  };
}

class GroupConfigTest : public ::testing::Test {
 protected:
  // std::ofstream truncates, so each Load in a loop replaces the previous document; binary mode
  // writes the bytes unchanged.
  void WriteDocument(const std::string& json) {
    std::ofstream(dir_ + "/group.json", std::ios::binary) << json;
  }
  // Loads `json` through the environment, as the gateway does.
  commons::errors::Result<GroupConfig> Load(const std::string& json) {
    WriteDocument(json);
    // The variable is set on every call, so a loop of loads always points at this fixture's
    // directory.
    env_.Set("GROUP_DEFINITION_FILE_DIR", dir_);
    return NewDefaultGroupConfig();
  }

  // tmp_ is declared before dir_ because members initialise in declaration order, and dir_ reads
  // tmp_'s path.
  commons::testkit::TempDir tmp_{"groupconfig_test"};
  const std::string dir_ = tmp_.path().string();
  commons::testkit::ScopedEnv env_;
};

// Both the unset and the empty variable must give the same text; neither case reaches the file
// system.
TEST_F(GroupConfigTest, MissingVariableIsRefusedBeforeAnyFileIsTouched) {
  env_.Unset("GROUP_DEFINITION_FILE_DIR");
  auto [config, err] = NewDefaultGroupConfig();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "GROUP_DEFINITION_FILE_DIR environment variable is missing");

  env_.Set("GROUP_DEFINITION_FILE_DIR", "");
  EXPECT_EQ(NewDefaultGroupConfig().err.Text(),
            "GROUP_DEFINITION_FILE_DIR environment variable is missing");
}

TEST_F(GroupConfigTest, LoadsAFullDocument) {
  auto [config, err] = Load(kFullDocument);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(config.Krn, "krn:kvo:duskwillow:eu-west-1:123456789012:/duskwillow/groups/g-1");
  EXPECT_EQ(config.Version, "v-42");
  EXPECT_EQ(config.Region, "eu-west-1");
  ASSERT_EQ(config.Cores.size(), 1u);
  EXPECT_EQ(config.Cores[0].CertKrn, "krn:kvo:iot:eu-west-1:123456789012:cert/c1");
  ASSERT_EQ(config.Devices.size(), 2u);
  EXPECT_EQ(config.Devices[1].ThingKrn, "krn:kvo:iot:eu-west-1:123456789012:thing/Sensor-2");
  // A device without CertKrn decodes with an empty string rather than failing.
  EXPECT_EQ(config.Devices[1].CertKrn, "");
  EXPECT_EQ(config.Configuration.Metrics.UploadFrequency, "300");

  const Definitions& defs = config.GroupDefinitions;
  ASSERT_EQ(defs.Resources.Content.size(), 1u);
  const model::ResourceDataDefinition& data = defs.Resources.Content[0].Data;
  EXPECT_EQ(data.DestinationPath, "/dest");
  EXPECT_EQ(data.GroupOwnerSetting.GroupOwner, "staff") << "no lookup without the flag";
  EXPECT_EQ(data.TarnboxMetadata.LastModifiedTime, 1700000000000u);
  // ContentLength keeps the full unsigned 64-bit range.
  EXPECT_EQ(data.TarnboxMetadata.ContentLength, UINT64_MAX);

  // 7 is the document's one function followed by the six built-ins.
  ASSERT_EQ(defs.Tessels.Content.size(), 7u) << "the document's function and the six built-ins";
  const model::FunctionDeploymentConfiguration& counter =
      defs.Tessels.Content[0].FunctionDeploymentConfiguration;
  EXPECT_EQ(counter.Priority, -3);
  EXPECT_EQ(counter.ExecArgs, (std::vector<std::string>{"-v", "--x=1"}));
  EXPECT_EQ(counter.MemorySize, 65536);
  EXPECT_TRUE(counter.Environment.AccessSysfs);
  // MODE is kept, "elsewhere" is overwritten with the router's KRN, and SHADOW_FUNCTION_KRN is
  // added.
  EXPECT_EQ(counter.Environment.Variables,
            (Variables{{"MODE", "fast"},
                       {"ROUTER_FUNCTION_KRN", "krn:kvo:tessel:::function:DWRouter"},
                       {"SHADOW_FUNCTION_KRN", "krn:kvo:tessel:::function:DWShadowService"}}));
  ASSERT_EQ(counter.Environment.ResourceAccessPolicies.size(), 1u);
  EXPECT_EQ(counter.Environment.ResourceAccessPolicies[0].Permission, "ro");
  // The built-ins come after the document's function and must equal ExpectedBuiltins exactly.
  EXPECT_EQ(std::vector<model::TesselDefinition>(defs.Tessels.Content.begin() + 1,
                                                 defs.Tessels.Content.end()),
            ExpectedBuiltins());

  ASSERT_EQ(defs.Subscriptions.Content.size(), 1u);
  EXPECT_EQ(defs.Subscriptions.Content[0].Subject, "a/b");
  ASSERT_EQ(defs.ShadowSync.Content.size(), 1u);
  ASSERT_EQ(defs.ClientCertFingerprints.Content.size(), 1u);
  EXPECT_EQ(defs.ClientCertFingerprints.Content[0],
            (model::CertFingerprintDefinition{
                "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
                "krn:kvo:iot:eu-west-1:123456789012:thing/Sensor-1"}));
  ASSERT_EQ(defs.LoggingConfig.Content.size(), 2u);
  // A document Space of 64 comes out as 65536, so the decoded Space is the document value times
  // 1024. Because a Space was given, no default is applied.
  EXPECT_EQ(defs.LoggingConfig.Content[0].Space.value(), 65536);
  EXPECT_EQ(defs.LoggingConfig.Content[0].Level, model::LogLevel::kInfo);
  EXPECT_EQ(defs.LoggingConfig.Content[1].Component, "Tessel");
  // The second entry is not FileSystem and has a Retention, so its Space stays 0.
  EXPECT_EQ(defs.LoggingConfig.Content[1].Space.value(), 0);
}

// An empty object, a null document, an empty Content list and a null Content list all mean "no
// functions", and each loads without error.
TEST_F(GroupConfigTest, DocumentsWithoutFunctionsGetExactlyTheSixBuiltins) {
  for (const char* json : {"{}", "null", R"({"GroupDefinitions":{"Tessels":{"Content":[]}}})",
                           R"({"GroupDefinitions":{"Tessels":{"Content":null}}})"}) {
    auto [config, err] = Load(json);
    ASSERT_FALSE(err) << json << ": " << err.Text();
    EXPECT_EQ(config.GroupDefinitions.Tessels.Content, ExpectedBuiltins()) << json;
  }
}

TEST_F(GroupConfigTest, DocumentFunctionsPointAtTheRouterAndShadowFunctions) {
  auto [config, err] = Load(R"({"GroupDefinitions":{"Tessels":{"Content":[
      {"FunctionKrn":"krn:kvo:tessel:::function:A"},
      {"FunctionKrn":"krn:kvo:tessel:::function:DWRouter",
       "DeploymentConfiguration":{"Environment":{"Variables":{"SHADOW_FUNCTION_KRN":"x"}}}}]}}})");
  ASSERT_FALSE(err) << err.Text();
  const auto& tessels = config.GroupDefinitions.Tessels.Content;
  // A document function whose KRN equals a built-in's is not merged with it: 2 document functions
  // plus 6 built-ins gives 8.
  ASSERT_EQ(tessels.size(), 8u) << "a document function named like a built-in is kept";
  const Variables injected = {{"ROUTER_FUNCTION_KRN", "krn:kvo:tessel:::function:DWRouter"},
                              {"SHADOW_FUNCTION_KRN", "krn:kvo:tessel:::function:DWShadowService"}};
  EXPECT_EQ(tessels[0].FunctionDeploymentConfiguration.Environment.Variables, injected);
  // The document's SHADOW_FUNCTION_KRN "x" was overwritten by injection, so both functions end up
  // with the same two variables.
  EXPECT_EQ(tessels[1].FunctionDeploymentConfiguration.Environment.Variables, injected);
  EXPECT_EQ(tessels[1].FunctionKrn, "krn:kvo:tessel:::function:DWRouter");
  EXPECT_EQ(std::vector<model::TesselDefinition>(tessels.begin() + 2, tessels.end()),
            ExpectedBuiltins());
}

// Each case is a single logging entry and the Space expected after loading. Only FileSystem
// entries without a Retention and without a Space get 131072. "Space":2 becomes 2048 through the
// ×1024 scaling, and an empty entry is not FileSystem.
TEST_F(GroupConfigTest, FileSystemLoggingWithoutLimitsGetsADefaultSpace) {
  struct {
    const char* entry;
    int64_t space;
  } cases[] = {
      {R"({"Type":"FileSystem"})", 131072},
      {R"({"Type":"FileSystem","Retention":"0s"})", 131072},
      {R"({"Type":"FileSystem","Retention":"1h"})", 0},
      {R"({"Type":"FileSystem","Space":2})", 2048},
      {R"({"Type":"KVOSkylantern"})", 0},
      {R"({})", 0},
  };
  for (const auto& c : cases) {
    // Wraps the entry into a one-entry Logging list around an otherwise empty document.
    auto [config, err] =
        Load(std::string(R"({"GroupDefinitions":{"Logging":{"Content":[)") + c.entry + "]}}}");
    ASSERT_FALSE(err) << c.entry << ": " << err.Text();
    ASSERT_EQ(config.GroupDefinitions.LoggingConfig.Content.size(), 1u);
    EXPECT_EQ(config.GroupDefinitions.LoggingConfig.Content[0].Space.value(), c.space) << c.entry;
  }
}

TEST_F(GroupConfigTest, ResourceGroupOwnersComeFromTheirSourceFiles) {
  const std::string source = dir_ + "/model.bin";
  std::ofstream(source) << "m";
  // The expected owner comes from the same helper, so the test relies on no machine-specific group
  // name. The assertion below confirms the lookup works here at all.
  const std::string owner = fileutils::GetFileGroupOwner(source).value;
  ASSERT_NE(owner, "");

  // The three resources cover a lookup that succeeds, a lookup on a missing file, and a missing
  // file with the flag absent.
  auto [config, err] = Load(R"({"GroupDefinitions":{"Resources":{"Content":[
      {"Id":"found","Data":{"SourcePath":")" +
                            source + R"(",
                            "GroupOwnerSetting":{"AutoAddGroupOwner":true,"GroupOwner":"given"}}},
      {"Id":"missing","Data":{"SourcePath":")" +
                            dir_ + R"(/missing",
                              "GroupOwnerSetting":{"AutoAddGroupOwner":true,"GroupOwner":"given"}}},
      {"Id":"kept","Data":{"SourcePath":")" +
                            dir_ + R"(/missing",
                           "GroupOwnerSetting":{"GroupOwner":"given"}}}]}}})");
  ASSERT_FALSE(err) << err.Text();
  const auto& resources = config.GroupDefinitions.Resources.Content;
  ASSERT_EQ(resources.size(), 3u);
  EXPECT_EQ(resources[0].Data.GroupOwnerSetting.GroupOwner, owner);
  EXPECT_EQ(resources[1].Data.GroupOwnerSetting.GroupOwner, "") << "a failed lookup is no error";
  // With AutoAddGroupOwner absent, no lookup runs, so "given" survives even though the source path
  // does not exist.
  EXPECT_EQ(resources[2].Data.GroupOwnerSetting.GroupOwner, "given");
}

TEST_F(GroupConfigTest, RefusedDocumentsReturnTheErrorUnchanged) {
  // Shared by the string "128" and the negative -5; both fail the same digits-only pattern.
  const std::string pattern = R"(The format of the 'Space' needs to satisfy regex: ^(\d+)$)";
  auto logging = [](const std::string& entry) {
    return R"({"GroupDefinitions":{"Logging":{"Content":[)" + entry + "]}}}";
  };
  struct {
    std::string json;
    std::string error;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {R"({"Krn": "a",})", "invalid character '}' looking for beginning of object key string"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[]", "json: cannot unmarshal array into value of type config.GroupConfig"},
      {R"({"GroupDefinitions":{"Tessels":{"Content":[{"FunctionKrn":7}]}}})",
       "json: cannot unmarshal number into field GroupDefinitions.Tessels.Content.FunctionKrn of "
       "type string"},
      {R"({"GroupDefinitions":{"Tessels":{"Content":{}}}})",
       "json: cannot unmarshal object into field GroupDefinitions.Tessels.Content of type list of "
       "model.TesselDefinition"},
      {R"({"Cores":{}})",
       "json: cannot unmarshal object into field Cores of type list of model.Core"},
      {R"({"GroupDefinitions":{"Logging":[]}})",
       "json: cannot unmarshal array into field GroupDefinitions.Logging of type "
       "config.ContentList of model.LoggingConfigDefinition"},
      {logging(R"({"Level":3})"),
       "json: cannot unmarshal number into field GroupDefinitions.Logging.Content.Level of type "
       "model.LogLevel"},
      {logging(R"({"Level":"info"})"), "Invalid log level: info"},
      {logging(R"({"Type":"filesystem"})"), "Invalid type: filesystem"},
      {logging(R"({"Component":"crash"})"), "Invalid component type: crash"},
      {logging(R"({"Retention":"-1s"})"), "'Retention' should be larger than 0"},
      {logging(R"({"Retention":"5d"})"), R"(time: unknown unit "d" in duration "5d")"},
      {logging(R"({"Space":"128"})"), pattern},
      {logging(R"({"Space":-5})"), pattern},
      {logging(R"({"Space":0})"), "'Space' needs to be >=1"},
      {logging(R"({"Space":99999999999999999999})"),
       R"(parsing "99999999999999999999": value out of range)"},
      {logging(R"({"Space":9007199254740992})"),
       R"(parsing "9007199254740992": value out of range)"},
  };
  // Each case must be refused with exactly its text; no case may load.
  for (const auto& c : cases) {
    auto [config, err] = Load(c.json);
    ASSERT_TRUE(err) << c.json;
    EXPECT_EQ(err.Text(), c.error) << c.json;
  }
}

TEST_F(GroupConfigTest, DirectoryAndFileErrors) {
  const std::string missing = dir_ + "/missing";
  // configDir does not exist, so stat fails and its cause is nested in the message.
  EXPECT_EQ(NewGroupConfig(missing).err.Text(), "configDir is invalid, configDir: " + missing +
                                                    ", error: stat " + missing +
                                                    ": no such file or directory");
  // The directory exists but holds no group.json, so the error comes from opening the file.
  EXPECT_EQ(NewGroupConfig(dir_).err.Text(),
            "open " + dir_ + "/group.json: no such file or directory");
  // A directory named group.json is refused while reading, and the message carries no extra
  // prefix.
  ASSERT_EQ(::mkdir((dir_ + "/group.json").c_str(), 0755), 0);
  EXPECT_EQ(NewGroupConfig(dir_).err.Text(), "read " + dir_ + "/group.json: is a directory");

  // The directory is not required to be one; its status is enough.
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "";
  EXPECT_EQ(GroupConfigFile(file).value, file + "/group.json");
}

// What sits at the document's path may be anything: start-up must neither
// hang on it nor fill its memory.
TEST_F(GroupConfigTest, DocumentThatIsNotARegularFileOfBoundedSizeFails) {
  const std::string path = dir_ + "/group.json";
  const std::string fifo = dir_ + "/fifo";
  // A second fifo serves as the target for the symlink case, apart from the one placed at the
  // document's path.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;
  };
  // Opening a fifo for reading blocks until a writer appears, and /dev/zero never ends. These
  // cases therefore check that the type is refused at open time rather than read.
  const Case cases[] = {
      {"fifo without writer", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "open " + path + ": not a regular file"},
      {"link to a fifo", [&] { ASSERT_EQ(::symlink(fifo.c_str(), path.c_str()), 0); },
       "open " + path + ": not a regular file"},
      {"link to an endless device", [&] { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
       "open " + path + ": not a regular file"},
      {"larger than the limit",
       [&] {
         // Writes "{}" and then extends the file one byte past the limit.
         std::ofstream(path) << "{}";
         std::filesystem::resize_file(path, kMaxGroupConfigFileSize + 1);  // sparse
       },
       "read " + path + ": larger than " + std::to_string(kMaxGroupConfigFileSize) + " bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // std::filesystem::remove deletes a symlink itself, not its target, so each case starts from
    // an empty path.
    std::filesystem::remove(path);
    c.make();
    auto [config, err] =
        commons::testkit::Promptly([this] { return NewGroupConfig(dir_); }, {path, fifo});
    EXPECT_EQ(err.Text(), c.error);
  }
  // At the limit the document is read, and refused only for what it holds.
  std::filesystem::remove(path);
  std::ofstream(path) << "{}";
  // Exactly at the limit, the file is read in full. The refusal must then come from decoding the
  // padded content, not from the size check.
  std::filesystem::resize_file(path, kMaxGroupConfigFileSize);
  auto [config, err] = NewGroupConfig(dir_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("larger than"), std::string::npos) << err.Text();
}

TEST_F(GroupConfigTest, GroupConfigFileCleansThePath) {
  ASSERT_EQ(::mkdir((dir_ + "/group").c_str(), 0755), 0);
  const std::string cwd = std::filesystem::current_path();
  // Moves into the temporary directory so the relative inputs resolve against the "group"
  // directory made above; stat needs them to exist.
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  struct {
    std::string dir;
    std::string path;
  } cases[] = {
      {dir_ + "/group/", dir_ + "/group/group.json"},
      {dir_ + "//group/./", dir_ + "/group/group.json"},
      {dir_ + "/group/../group", dir_ + "/group/group.json"},
      {dir_, dir_ + "/group.json"},
      {"group", "group/group.json"},
      {"./group/", "group/group.json"},
      {".", "group.json"},
      {"group/..", "group.json"},
      {"/", "/group.json"},
  };
  for (const auto& c : cases) {
    auto [path, err] = GroupConfigFile(c.dir);
    EXPECT_FALSE(err) << c.dir << ": " << err.Text();
    EXPECT_EQ(path, c.path) << c.dir;
  }
  // Restores the working directory for the tests that follow.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
}

TEST(SystemFunctionsTest, EachBuiltinFollowsItsSwitch) {
  // The default switches are all on, so all six built-ins appear, in order.
  EXPECT_EQ(SystemFunctions(systemFunctionSwitches()), ExpectedBuiltins());

  SystemFunctionSwitches some;
  some.Router = false;
  some.Tes = false;
  const std::vector<model::TesselDefinition> all = ExpectedBuiltins();
  // With Router and Tes off, the remaining built-ins keep their relative order: indices 0, 2, 3
  // and 5 of the full list.
  EXPECT_EQ(SystemFunctions(some),
            (std::vector<model::TesselDefinition>{all[0], all[2], all[3], all[5]}));
}

}  // namespace
}  // namespace group::config
