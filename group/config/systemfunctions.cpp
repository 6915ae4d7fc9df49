/*
 * Builds the built-in system functions that NewGroupConfig appends to every loaded document.
 * SystemFunctions checks each switch in a fixed order and, for each one that is on, calls
 * SystemFunction. SystemFunction fills a pinned BYOR deployment with priority 0 and the given
 * executable, timeout and environment. References between built-ins are KRNs made by the same
 * FunctionKrn helper, so a variable such as ROUTER_FUNCTION_KRN names the KRN the router built-in
 * is given. systemFunctionSwitches returns one shared switch set, created on first use.
 */
#include <map>
#include <optional>

#include "group/config/groupconfig.h"

namespace group::config {
namespace {

using Variables = std::map<std::string, std::string>;

// "DWRouter" becomes "krn:kvo:tessel:::function:DWRouter". This must stay equal to kRouterKrn and
// kShadowServiceKrn in groupconfig.cpp, which are written out separately.
std::string FunctionKrn(std::string_view name) {
  return "krn:kvo:tessel:::function:" + std::string(name);
}

// The executable and variables are taken by value and moved into the deployment.
model::TesselDefinition SystemFunction(std::string_view name, std::string executable,
                                       int64_t timeout, Variables variables) {
  model::TesselDefinition tessel;
  tessel.FunctionKrn = FunctionKrn(name);
  model::FunctionDeploymentConfiguration& deployment = tessel.FunctionDeploymentConfiguration;
  deployment.Pinned = true;
  deployment.Priority = 0;
  deployment.Runtime = "BYOR";
  deployment.Executable = std::move(executable);
  deployment.Timeout = timeout;
  deployment.Environment.Variables = std::move(variables);
  return tessel;
}

}  // namespace

const SystemFunctionSwitches& systemFunctionSwitches() {
  // A function-local static is initialised once, and that initialisation is thread-safe since
  // C++11, so every caller gets the same object.
  static const SystemFunctionSwitches switches;
  return switches;
}

std::vector<model::TesselDefinition> SystemFunctions(const SystemFunctionSwitches& switches) {
  // The KRNs are built whether or not their switches are on. With Router off, DWLinkwarden still
  // carries ROUTER_FUNCTION_KRN, as the switch test expects.
  const std::string linkwarden = FunctionKrn("DWLinkwarden");
  const std::string router = FunctionKrn("DWRouter");
  const std::string shadowService = FunctionKrn("DWShadowService");
  const std::string shadowSyncManager = FunctionKrn("DWShadowSyncManager");
  const std::string certificateManager = FunctionKrn("DWDeviceCertificateManager");

  std::vector<model::TesselDefinition> functions;
  if (switches.Linkwarden) {
    functions.push_back(SystemFunction("DWLinkwarden", "linkwarden", 3,
                                       {{"GROUP_DEFINITION_FILE_DIR", "/group"},
                                        {"DWC_MQTT_SERVER_CRT", "/state/server/server.crt"},
                                        {"DWC_MQTT_SERVER_KEY", "/state/server/server.key"},
                                        {"ROUTER_FUNCTION_KRN", router},
                                        {"DCM_FUNCTION_KRN", certificateManager}}));
  }
  if (switches.Router) {
    functions.push_back(SystemFunction("DWRouter", "router", 3,
                                       {{"SHADOW_FUNCTION_KRN", shadowService},
                                        {"SYNC_MANAGER_FUNCTION_KRN", shadowSyncManager},
                                        {"LINK_WARDEN_FUNCTION_KRN", linkwarden},
                                        {"GROUP_DEFINITION_FILE_DIR", "/group"}}));
  }
  if (switches.ShadowService) {
    functions.push_back(SystemFunction(
        "DWShadowService", "phantil", 3,
        {{"DWC_SQLITE_DB_PATH", "/state/shadow/shadow.db"}, {"ROUTER_FUNCTION_KRN", router}}));
  }
  if (switches.ShadowSyncManager) {
    functions.push_back(SystemFunction("DWShadowSyncManager", "syncmanager", 3,
                                       {{"SHADOW_FUNCTION_KRN", shadowService},
                                        {"DWC_SQLITE_DB_PATH", "/state/shadow/shadow.db"},
                                        {"GROUP_DEFINITION_FILE_DIR", "/group"}}));
  }
  // DWTES is the only built-in with no variables and a timeout of 10 instead of 3.
  if (switches.Tes) functions.push_back(SystemFunction("DWTES", "tes", 10, {}));
  if (switches.DeviceCertificateManager) {
    functions.push_back(SystemFunction("DWDeviceCertificateManager", "certmanager", 3,
                                       {{"LINK_WARDEN_FUNCTION_KRN", linkwarden},
                                        {"DWC_MQTT_SERVER_CRT", "/state/server/server.crt"},
                                        {"DWC_MQTT_SERVER_KEY", "/state/server/server.key"}}));
  }
  return functions;
}

}  // namespace group::config
