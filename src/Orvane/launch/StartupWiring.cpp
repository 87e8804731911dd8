/*
 * Checks that the launch has filled in the services, ports and callbacks the application relies
 * on, and words the result as one line. missingWiring gathers the names of the unset entries from
 * a table, and wiringReport turns that list into text. Both only read, so acting on a gap is left
 * to the caller.
 */
#include <Orvane/launch/StartupWiring.hpp>

#include <EngineKit/EngineManager.hpp>
#include <EngineKit/EngineRegistry.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/SystemPermissions.hpp>

namespace Orvane {

namespace {

// One row of the table: the name to report and whether the part is there. The names are string
// literals, so the bare pointer stays valid.
struct Wire {
  const char* name;
  bool set;
};

}  // namespace

std::vector<std::string> missingWiring(const AppState& state) {
  const auto& services = state.services();
  const auto& engine = services.engine;
  // Without a registry, or with one that lists no installs, a missing engine manager is expected
  // and not reported.
  const bool engineFound = services.engineRegistry && !services.engineRegistry->installs().empty();
  // The order here is the order of the report, and a part without a row is never reported.
  // Callbacks are converted to bool, which tells whether they hold something to call. The
  // probedCapabilities row counts as set when there is no engine, which also keeps the null
  // pointer from being followed: with one install and no engine, "engine" is listed but
  // "engine.probedCapabilities" is not.
  const Wire wires[] = {
      // The launch's services.
      {"database", services.database != nullptr},
      {"store", services.store != nullptr},
      {"hardware", services.hardware != nullptr},
      {"library", services.library != nullptr},
      {"engineRegistry", services.engineRegistry != nullptr},
      {"engine", engine != nullptr || !engineFound},
      {"engine.probedCapabilities", !engine || static_cast<bool>(engine->configuration().probedCapabilities)},
      {"catalogueStore", services.catalogueStore != nullptr},
      {"hfClient", services.hfClient != nullptr},
      {"downloads", services.downloads != nullptr},
      {"memories", services.memories != nullptr},
      {"server", services.server != nullptr},
      {"headlessBridge", services.headlessBridge != nullptr},
      {"networkWatcher", services.networkWatcher != nullptr},
      {"manifestStore", services.manifestStore != nullptr},
      {"engineInstaller", services.engineInstaller != nullptr},
      {"quickAsk", services.quickAsk != nullptr},
      {"quickAskActivity", services.quickAskActivity != nullptr},
      {"secrets", services.secrets != nullptr},
      {"networkMonitors", static_cast<bool>(services.networkMonitors)},
      {"log", services.log.has_value()},
      // The folder revealer (the agent flow sets the desktop's).
      {"folderRevealer", state.folderRevealer != nullptr},
      // The application shell's ports.
      {"modelFileChooser", state.modelFileChooser != nullptr},
      {"folderChooser", state.folderChooser != nullptr},
      {"filePanel", state.filePanel != nullptr},
      {"makePDFRenderer", static_cast<bool>(state.makePDFRenderer)},
      {"openHelpWindow", static_cast<bool>(state.openHelpWindow)},
      {"openSettingsWindow", static_cast<bool>(state.openSettingsWindow)},
      {"presentAlert", static_cast<bool>(state.presentAlert)},
      {"desktop", state.desktop != nullptr},
      {"onDownloadsIdle", static_cast<bool>(state.onDownloadsIdle)},
      {"onServerStopped", static_cast<bool>(state.onServerStopped)},
      {"notifications.poster", state.notifications.poster != nullptr},
      {"notifications.isApplicationActive", static_cast<bool>(state.notifications.isApplicationActive)},
      {"permissions.checks.notifications", static_cast<bool>(state.permissions().checks.notifications)},
  };
  std::vector<std::string> missing;
  for (const auto& wire : wires)
    if (!wire.set) missing.emplace_back(wire.name);
  return missing;
}

// An empty list gives the complete line. The names "store" and "log" give "Start-up wiring
// incomplete, missing: store log".
std::string wiringReport(const std::vector<std::string>& missing) {
  if (missing.empty()) return "Start-up wiring complete";
  std::string line = "Start-up wiring incomplete, missing:";
  // Each name brings its own leading space, so the line ends without a trailing one.
  for (const auto& name : missing) line += " " + name;
  return line;
}

}  // namespace Orvane
