#include "functions/linkwarden/startup.h"

#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "commons/files/limits.h"
#include "commons/http/http.h"
#include "commons/text/env.h"
#include "commons/text/format.h"
#include "functions/linkwarden/config/config.h"
#include "functions/linkwarden/devicemanager/devicemanager.h"
#include "functions/linkwarden/dwglimmerix/dwglimmerix.h"
#include "functions/linkwarden/flags.h"
#include "functions/linkwarden/mqtt/server.h"
#include "functions/linkwarden/msgtranslator/msgtranslator.h"
#include "functions/linkwarden/servermanager/servermanager.h"
#include "group/config/groupconfig.h"
#include "group/util/thingname.h"
#include "kvo/credentials/tkrcreds/tkrcreds.h"
#include "logging/logger.h"
#include "logging/skylantern.h"
#include "service/tkr/tkr.h"
#include "tessel/runtime/runtime.h"
#include "tessel/tessel.h"

namespace linkwarden {
namespace {

logging::PackageLogger log{+[] { return config::LoggerName(); }};

// Every exit after the log output is attached goes through here, as a FATAL
// record's exit does: the records still on their way to the logger are
// handed over (within a bounded wait), then closing the logger sends what
// the appender holds (each send within its time limit), so the last lines
// before the end are not lost.
[[noreturn]] void exitAfterLog(int status) {
  logging::RunBeforeExit();
  log().Close();
  std::fflush(nullptr);
  std::_Exit(status);
}

// An unexpected failure that unwinds start-up or the main task is logged at
// FATAL, which ends the process with status 1.
template <class F>
auto Recovering(F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    log().Fatal(e.what());
  } catch (...) {
    log().Fatal("unknown failure");
  }
  exitAfterLog(1);
}

// Every later record of every gateway package goes to the local log service.
// A session that cannot be made is raised and ends start-up through the
// recovery handler.
void attachLogOutput() {
  auto appender = logging::NewSkylanternAppender("DuskwillowSystem", "linkage_warden");
  if (appender.err) {
    const std::string text =
        commons::text::Format("failed to initialize skylantern appender, error: %s", appender.err);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  (void)log().AddAppender("SKYLANTERN", appender.value);
}

// By default every thread that allocates gets a malloc arena of its own (up
// to eight per core), and the TLS handshakes and registrations spread over
// the I/O loops and the pools leave each arena part-used: a held connection
// then costs about 1 KiB (5%) more. Three arenas keep that memory packed; at
// most four loops share them, which slows a burst of new connections by about
// a quarter, where two arenas slow it by 40%. MALLOC_ARENA_MAX, when set,
// still decides.
void LimitMallocArenas() {
  if (!commons::text::LookupEnv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 3);
}

}  // namespace

void InitPackages() {
  // Before any thread: the HTTP layer's set-up, and a peer that closes a
  // socket while it is written to must not end the process.
  commons::http::Init();
  signal(SIGPIPE, SIG_IGN);
  // Before anything sizes itself by it: how many devices are held follows
  // from the open-file limit, and the usual soft limit is far below what
  // the system allows.
  (void)commons::files::RaiseOpenFileLimit();
  LimitMallocArenas();
  // A session whose shared configuration names a role asks the token service
  // through a client made here, above the session.
  kvo::credentials::tkrcreds::SetClientMaker(
      [](kvo::client::ConfigProvider& p) { return kvo::service::tkr::New(p); });
  config::Init();
  log.Take();
  devicemanager::Init();
  tessel::Init();
  msgtranslator::Init();
  mqtt::Init();
  tessel::runtime::Init();
}

StartUpResult startUp(const std::string& program, const std::vector<std::string>& args,
                      StartUpOptions options) {
  return Recovering([&] {
    if (options.logOutput) attachLogOutput();
    const std::string router = commons::text::Getenv("ROUTER_FUNCTION_KRN");
    const std::string cert = commons::text::Getenv("DWC_MQTT_SERVER_CRT");
    const std::string key = commons::text::Getenv("DWC_MQTT_SERVER_KEY");
    log().Info("---- Tessel runtime configuration ----");
    log().Info("%s: %s", "ROUTER_FUNCTION_KRN", router);
    log().Info("%s: %s", "DWC_MQTT_SERVER_CRT", cert);
    log().Info("%s: %s", "DWC_MQTT_SERVER_KEY", key);

    auto group = group::config::NewDefaultGroupConfig();
    if (group.err) log().Fatal(group.err.Text());

    StartUpResult result;
    for (const auto& entry : group.value.GroupDefinitions.ClientCertFingerprints.Content) {
      auto thing = group::util::LocateThingName(entry.ThingKrn);
      if (thing.err) {
        log().Error("Invalid configuration error: Invalid ThingKrn in group.json: %v", thing.err);
        continue;
      }
      result.thingFingerprints[thing.value].push_back(entry.Fingerprint);
    }

    if (router.empty() || cert.empty() || key.empty()) {
      const std::vector<std::string> names = {"DWC_MQTT_SERVER_CRT", "DWC_MQTT_SERVER_KEY",
                                              "ROUTER_FUNCTION_KRN"};
      log().Fatal("All environment variables need to be set: %s", names);
    }
    config::SetRouterFunctionKrn(router);

    const CommandLine cl = ParseCommandLine(program, args);
    if (cl.exit) {
      std::fputs(cl.complaint.c_str(), stderr);
      exitAfterLog(2);
    }
    result.mqttPort = cl.mqttPort;
    return result;
  });
}

void runMain(StartUpResult start) {
  Recovering([&] {
    static dwglimmerix::DWGlimmerix* handler =
        new dwglimmerix::DWGlimmerix(dwglimmerix::NewDWGlimmerix());
    std::thread([] { tessel::runtime::DefaultRuntime().StartWork(*handler); }).detach();

    config::SetServerSettings(commons::text::Getenv("DWC_MQTT_SERVER_CRT"),
                              commons::text::Getenv("DWC_MQTT_SERVER_KEY"), "mqtt", start.mqttPort);
    auto server = servermanager::CreateServer(std::move(start.thingFingerprints));
    if (server.err) log().Fatal("Failed to create an MQTT server: %s", server.err);
    server.value->Start();
    log().Info("MQTT server started");
    server.value->WaitDone();
    return 0;
  });
  // Other tasks still run: no static destruction.
  exitAfterLog(0);
}

}  // namespace linkwarden
