/*
 * Exercises the diagnostics export from the save panel to the finished zip, and also its input
 * gathering and log filter on their own. The fixture builds a root state in a temporary home and
 * swaps in a panel that answers at once and a revealer and alert hook that record the outcome. The
 * panel is asked inside the export call, so its answer and the log files must be in place before
 * that call. The zip work finishes later, and a test pumps the main executor until a folder is
 * revealed or an alert appears. The fixture changes environment variables of the whole process, so
 * two fixtures must not overlap.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <OrvaneCore/desktop/Keychain.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/ProcessRunner.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/telemetry/DiagnosticsExport.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>

#include "support/PumpMain.hpp"
#include "support/TempDirectory.hpp"

namespace diagnosticsexporttest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Leaving the answer empty plays a user who cancels. The reply is given before save() returns, so
// a caller must be ready for its callback to run inside its own call.
struct DiagnosticsSavePanel : Orvane::FilePanel {
  std::optional<fs::path> answer;
  std::vector<Orvane::SavePanelRequest> asked;
  void save(const Orvane::SavePanelRequest& request, std::function<void(std::optional<fs::path>)> done) override {
    asked.push_back(request);
    done(answer);
  }
  void open(const Orvane::OpenPanelRequest&, std::function<void(std::vector<fs::path>)> done) override { done({}); }
};

// A recorded folder is the sign of success that finished() waits for.
struct DiagnosticsRevealer : Orvane::FolderRevealer {
  std::vector<fs::path> revealed;
  void reveal(const fs::path& folder) override { revealed.push_back(folder); }
};

// A root state in a temporary home: HOME, the secret store and the XDG
// folders all point into it, and the models folder lies inside it.
struct DiagnosticsFixture {
  // Members are built in this order: the paths and the settings store need the folder first. The
  // state comes last and is therefore released before the settings, executor and clock it was
  // given.
  TestSupport::TempDirectory folder;
  fs::path home = folder.path() / "home" / "someone";
  // Member initialisers run before the constructor body, so this catches HOME before it is
  // overwritten. The text is copied because setenv may invalidate the pointer that getenv
  // returned.
  std::optional<std::string> oldHome =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  sys::SettingsStore defaults{folder.path() / "config" / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<DiagnosticsSavePanel> panel = std::make_shared<DiagnosticsSavePanel>();
  std::shared_ptr<DiagnosticsRevealer> revealer = std::make_shared<DiagnosticsRevealer>();
  std::vector<std::pair<std::string, std::string>> alerts;
  std::shared_ptr<Orvane::AppState> state;

  // The environment is set before makeAppState, so anything that looks up the home or the secret
  // store while the state is built finds the temporary one.
  DiagnosticsFixture() {
    fs::create_directories(home / "models");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ORVANE_SECRET_STORE", "file", 1);
    ::setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder.path()));
    // A fixed reference snapshot keeps the hardware summary independent of the machine that runs
    // the tests.
    auto hardware = std::make_shared<HardwareKit::HardwareSnapshot>(
        HardwareKit::HardwareSnapshot::reference(16, std::nullopt, std::nullopt));
    state = Orvane::makeAppState(Orvane::AppStateServices{
        .defaults = defaults,
        .settings = settings,
        .mainExecutor = main,
        .clock = clock,
        .locations = locations,
        .hardware = hardware,
        .modelsRoot = StorageKit::ModelsRoot(home / "models"),
        .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
    });
    state->filePanel = panel;
    state->folderRevealer = revealer;
    // The lambda holds this fixture's address, so a fixture must not be copied or moved once
    // built.
    state->presentAlert = [this](const std::string& m, const std::string& d) { alerts.emplace_back(m, d); };
  }
  // An unset HOME is unset again rather than set to an empty string, which programs may treat
  // differently.
  ~DiagnosticsFixture() {
    if (oldHome)
      ::setenv("HOME", oldHome->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  // True means only that the export ended, well or badly, within 30 seconds. Callers still have to
  // check the alerts to tell which.
  bool finished() {
    return TestSupport::pumpUntil(
        main, [&] { return !revealer->revealed.empty() || !alerts.empty(); }, 30s);
  }
};

// Builds one line in the form that the log filter parses, such as "2025-03-01T09:30:00.000Z", the
// process name with the pid in brackets, then "app info: early 0". The time is in UTC and the
// milliseconds are fixed at zero.
std::string diagnosticsLogLine(Clock::time_point when, long pid, const std::string& category,
                               const std::string& message) {
  const std::time_t t = Clock::to_time_t(when);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
  return std::string(text) + " com.brisvale.orvane[" + std::to_string(pid) + "] " + category + " info: " + message;
}

// Runs a program and returns its output. It starts in "/", so callers pass absolute paths. A bad
// exit is recorded as a failure but does not stop the test, so the caller still gets whatever was
// printed.
std::string runForOutput(const std::vector<std::string>& arguments) {
  sys::ProcessRequest request;
  request.arguments = arguments;
  request.directory = "/";
  request.outputCap = 4 << 20;
  auto result = sys::runProcess(request, sys::ProcessControl{});
  EXPECT_EQ(result.ending, sys::ProcessEnding::exited(0)) << result.output;
  return result.output;
}

}  // namespace diagnosticsexporttest

using namespace diagnosticsexporttest;

TEST(DiagnosticsExport, ACancelledPanelWritesNothing) {
  DiagnosticsFixture f;
  f.state->flows().telemetry.exportDiagnostics();
  ASSERT_EQ(f.panel->asked.size(), 1u);
  const auto& asked = f.panel->asked[0];
  EXPECT_EQ(asked.title, "Export Diagnostics");
  EXPECT_EQ(asked.message,
            "Logs, a hardware summary and settings, with paths and secrets removed. Nothing is uploaded.");
  EXPECT_TRUE(std::regex_match(asked.proposedName, std::regex(R"(Orvane-diagnostics-\d{4}-\d\d-\d\d-\d{6}\.zip)")))
      << asked.proposedName;
  EXPECT_EQ(asked.allowedTypes, (std::vector<Orvane::PanelFileType>{{"application/zip", {"zip"}}}));
  EXPECT_TRUE(asked.canCreateFolders);
  // The condition is never true, so this pumps for the full 200 ms and gives late work a chance to
  // show itself before the two checks.
  TestSupport::pumpUntil(
      f.main, [] { return false; }, 200ms);
  EXPECT_TRUE(f.revealer->revealed.empty());
  EXPECT_TRUE(f.alerts.empty());
}

TEST(DiagnosticsExport, TheInputsOfTheRootState) {
  DiagnosticsFixture f;
  auto inputs = Orvane::diagnosticsInputs(*f.state);
  EXPECT_TRUE(inputs.loadedModels.empty());
  EXPECT_TRUE(inputs.engineVersions.empty());
  EXPECT_NE(inputs.hardwareJSON.find("\n"), std::string::npos);  // pretty-printed
  EXPECT_EQ(inputs.logsDirectory, f.state->locations().logsFolder());

  f.defaults.set("orvane.ui.mode", sys::SettingValue("power"));
  f.defaults.set("orvane.api.port", sys::SettingValue(8080));
  // A key outside the application's prefix, which the loop further down expects to be left out.
  f.defaults.set("com.other.key", sys::SettingValue("x"));
  StorageKit::LocalModel known, bare;
  known.id = "qwen3-8b-q4";
  known.catalogueModelID = "qwen3-8b";
  bare.id = "file:abc";
  f.state->models.libraryModels.set({known, bare});
  std::vector<EngineKit::LoadedModel> loaded(3);
  loaded[0].request.modelID = OrvaneCore::OrvaneModelID("qwen3-8b-q4");
  loaded[1].request.modelID = OrvaneCore::OrvaneModelID("file:abc");
  loaded[2].request.modelID = OrvaneCore::OrvaneModelID("not-in-the-library");
  f.state->models.loadedModels.set(loaded);
  EngineKit::EngineInstall mlx, llama;
  mlx.id = OrvaneCore::EngineID::mlx;
  mlx.version = *OrvaneCore::EngineVersion::parse("0.2.0");
  mlx.source = EngineKit::EngineInstall::Source::bundled;
  llama.id = OrvaneCore::EngineID::llamaCpp;
  llama.version = *OrvaneCore::EngineVersion::parse("b12460");
  llama.source = EngineKit::EngineInstall::Source::installed;
  f.state->models.engineInstalls.set({{mlx.id, mlx}, {llama.id, llama}});

  inputs = Orvane::diagnosticsInputs(*f.state);
  // A loaded model is named by its catalogue ID when the library entry has one. The second has an
  // entry without a catalogue ID and the third has no entry, so both become "local" and their own
  // IDs stay out of the report.
  EXPECT_EQ(inputs.loadedModels, (std::vector<std::string>{"qwen3-8b", "local", "local"}));
  EXPECT_EQ(inputs.engineVersions,
            (std::map<std::string, std::string>{{"mlx", "0.2.0 (bundled)"}, {"llama.cpp", "b12460 (installed)"}}));
  EXPECT_EQ(inputs.settings.at("orvane.ui.mode"), "power");
  EXPECT_EQ(inputs.settings.at("orvane.api.port"), "8080");
  for (const auto& [key, value] : inputs.settings) EXPECT_TRUE(key.starts_with("orvane.")) << key;
  EXPECT_TRUE(inputs.appLogLines.empty());

  // A missing build shows as "?" and a missing version as "unknown", so the text keeps its shape.
  EXPECT_EQ(Orvane::diagnosticsAppVersion("0.1.0", "abc123"), "0.1.0 (abc123)");
  EXPECT_EQ(Orvane::diagnosticsAppVersion("0.1.0", std::nullopt), "0.1.0 (?)");
  EXPECT_EQ(Orvane::diagnosticsAppVersion(std::nullopt, std::nullopt), "unknown (?)");
}

TEST(DiagnosticsExport, RecentLogLinesOfThisProcess) {
  TestSupport::TempDirectory dir;
  // One instant serves both for writing the lines and for filtering them, so their ages are exact.
  const auto now = Clock::now();
  const long pid = 4242;
  {
    // The inner block closes both streams at its end, which flushes them before the files are
    // read.
    std::ofstream old(dir.path() / "orvane.log.1");
    old << diagnosticsLogLine(now - 25h, pid, "app", "too old") << "\n";
    for (int i = 0; i < 150; ++i) old << diagnosticsLogLine(now - 2h, pid, "app", "early " + std::to_string(i)) << "\n";
    std::ofstream live(dir.path() / "orvane.log");
    // Foreign and malformed lines are mixed in so that the limit must be applied after filtering.
    // The last 200 raw lines of this file hold only 66 that qualify.
    for (int i = 0; i < 150; ++i) {
      live << diagnosticsLogLine(now - 1h, pid, "engine", "late " + std::to_string(i)) << "\n";
      live << diagnosticsLogLine(now - 1h, 99, "app", "another process") << "\n";
      live << "not a log line\n";
    }
  }
  const auto files = Orvane::appLogFiles(dir.path());
  // The rotated file comes first, which keeps the lines in order of time when the files are read
  // one after the other.
  ASSERT_EQ(files, (std::vector<fs::path>{dir.path() / "orvane.log.1", dir.path() / "orvane.log"}));
  const auto lines = Orvane::recentAppLogLines(200, files, pid, now);
  ASSERT_EQ(lines.size(), 200u);
  // The limit keeps the newest lines: 150 late ones leave room for 50 early ones, numbers 100 to
  // 149.
  EXPECT_NE(lines.front().find("[app] early 100"), std::string::npos) << lines.front();
  EXPECT_NE(lines.back().find("[engine] late 149"), std::string::npos);
  // The short form drops the milliseconds, process name, pid and level, and puts the category in
  // brackets.
  EXPECT_TRUE(std::regex_match(lines.back(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[engine\] late 149)")))
      << lines.back();
  for (const auto& line : lines) EXPECT_EQ(line.find("another process"), std::string::npos);
  // A log file that does not exist gives an empty list, not an error.
  EXPECT_EQ(Orvane::recentAppLogLines(5, {dir.path() / "missing.log"}, pid, now), std::vector<std::string>{});
}

TEST(DiagnosticsExport, TheZipLeavesOutPathsAndSecrets) {
  DiagnosticsFixture f;
  OrvaneCore::Keychain::appService.writeString(std::string("hf_SecretToken123456"),
                                               OrvaneCore::Keychain::Account::huggingFaceToken);
  const fs::path logs = f.state->locations().logsFolder();
  fs::create_directories(logs);
  const std::string modelFile = (f.home / "models" / "qwen.gguf").string();
  // The lines carry this process's pid and the current time because the export filters on both.
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // export starts.
  std::ofstream(logs / "orvane.log")
      << diagnosticsLogLine(Clock::now(), ::getpid(), "app", "loading " + modelFile) << "\n"
      << diagnosticsLogLine(Clock::now(), ::getpid(), "app", "token hf_SecretToken123456") << "\n"
      << diagnosticsLogLine(Clock::now(), ::getpid(), "app", "home " + f.home.string() + "/x") << "\n";
  // The chosen name differs from the proposed one on purpose: the file goes where the user said,
  // while the folder inside the zip keeps the proposed name without ".zip".
  f.panel->answer = f.folder.path() / "renamed.zip";
  f.state->flows().telemetry.exportDiagnostics();
  ASSERT_TRUE(f.finished());
  ASSERT_TRUE(f.alerts.empty()) << f.alerts[0].second;
  EXPECT_EQ(f.revealer->revealed, (std::vector<fs::path>{f.folder.path() / "renamed.zip"}));
  const std::string base = f.panel->asked[0].proposedName.substr(0, f.panel->asked[0].proposedName.size() - 4);
  std::istringstream names(runForOutput({"/usr/bin/unzip", "-Z1", (f.folder.path() / "renamed.zip").string()}));
  int files = 0;
  for (std::string name; std::getline(names, name);) {
    EXPECT_TRUE(name.starts_with(base + "/")) << name;
    if (name.ends_with("/")) continue;
    ++files;
    const std::string text = runForOutput({"/usr/bin/unzip", "-p", (f.folder.path() / "renamed.zip").string(), name});
    EXPECT_EQ(text.find(f.home.string()), std::string::npos) << name << ": " << text;
    // The search leaves out the "hf_" prefix, so a replacement that keeps the prefix passes but a
    // surviving token body does not.
    EXPECT_EQ(text.find("SecretToken123456"), std::string::npos) << name << ": " << text;
    // The log line has to survive with only its path removed; dropping the whole line would also
    // pass the two searches above.
    if (name == base + "/app.log") {
      EXPECT_NE(text.find("[app] loading"), std::string::npos) << text;
    }
  }
  // The lower bound also catches an empty listing, for which the loop would check nothing.
  EXPECT_GE(files, 7);
}

TEST(DiagnosticsExport, AFailingZipShowsTheAlert) {
  DiagnosticsFixture f;
  const fs::path failing = f.folder.path() / "failing-zip";
  // The stream must be closed before the script runs, since Linux refuses to execute a file that
  // is open for writing. The permissions below add the execute bit.
  std::ofstream(failing) << "#!/bin/sh\nexit 1\n";
  fs::permissions(failing, fs::perms::owner_all);
  f.panel->answer = f.folder.path() / "out.zip";
  f.state->flows().telemetry.exportDiagnostics(failing);
  ASSERT_TRUE(f.finished());
  // The exit code reaches the user in the alert's detail, and no zip is left at the chosen path.
  EXPECT_EQ(f.alerts,
            (std::vector<std::pair<std::string, std::string>>{{"Diagnostics couldn't be saved", "zip exited with 1"}}));
  EXPECT_TRUE(f.revealer->revealed.empty());
  EXPECT_FALSE(fs::exists(f.folder.path() / "out.zip"));
}
