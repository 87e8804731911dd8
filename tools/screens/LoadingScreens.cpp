// The screens of loading a model: the load sheet for a model that fits, one
// that fits tightly and one whose memory use is unknown, and the engine
// settings page in the power and the beginner face, on a 16 GB reference
// machine of their own.
#include "LoadingScreens.hpp"

#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <EngineKit/EngineManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/Views/settings/EngineSettingsModel.hpp>
#include <Orvane/Views/models/LoadSheetModel.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>

namespace loadingscreens {

namespace {

namespace fs = std::filesystem;
using OrvaneCore::EngineID;

// A GGUF model of 32 layers; no memory profile and no known length when
// `weightsGB` is 0.
Orvane::ModelFileInfo sampleModel(const fs::path& folder, const std::string& name, double weightsGB) {
  Orvane::ModelFileInfo info;
  // Only a path; no model file is written to it.
  info.url = folder / (name + "-Q4_K_M.gguf");
  info.format = OrvaneCore::ModelFormat::gguf;
  info.displayName = name;
  info.quantLabel = "Q4_K_M";
  // A weight of 4.5 becomes 4'500'000'000 bytes. With 0 the size is still given, so the unknown
  // case lacks the profile and the length but not the file size.
  info.weightsBytes = weightsGB > 0 ? static_cast<std::uint64_t>(weightsGB * 1e9) : 4'400'000'000;
  info.hasChatTemplate = true;
  if (weightsGB > 0) {
    info.contextLength = 32768;
    FitKit::ModelMemoryProfile profile;
    profile.weightsBytes = info.weightsBytes;
    profile.layers = 32;
    profile.kvHeads = 8;
    profile.headDim = 128;
    // The same value as the model's `contextLength` above; the tight sheet later types this number
    // as its full length.
    profile.maxContext = 32768;
    info.memoryProfile = profile;
  }
  return info;
}

// `version` must be text that the parser accepts, since its result is used without a test.
EngineKit::EngineInstall install(EngineID id, const std::string& version, EngineKit::EngineInstall::Source source) {
  EngineKit::EngineInstall i;
  i.id = id;
  i.version = *OrvaneCore::EngineVersion::parse(version);
  i.source = source;
  return i;
}

}  // namespace

// All screens share one state, and each look goes through the same sequence: three sheets, the
// sheet without the server, then the two settings pages. Whatever a step changes for itself has to
// be put back before the next look starts. Returns the number of failed pictures.
int loadingScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "loading";
  fs::create_directories(folder);
  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  // A shipped llama.cpp build (a stand-in program, never run) for the load
  // to find; taken away for the sheet of a GGUF model without one.
  const fs::path llamaServer = folder / "helpers" / "llama-cpp" / "b12460" / "llama-server";
  fs::create_directories(llamaServer.parent_path());
  std::ofstream(llamaServer) << "#!/bin/sh\nexit 1\n";
  // A file written through a stream gets no execute permission, so it is added here.
  fs::permissions(llamaServer, fs::perms::owner_all);
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .hardware = std::make_shared<const HardwareKit::HardwareSnapshot>(
          HardwareKit::HardwareSnapshot::reference(16, std::nullopt, std::nullopt)),
      .engine = EngineKit::EngineManager::make(
          EngineKit::EngineManager::Configuration{
              EngineKit::EngineRegistry(folder / "helpers", std::nullopt), std::nullopt, std::nullopt, {}, {}, 2},
          clock),
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  settings.mode.set(Orvane::AppMode::power);
  using Source = EngineKit::EngineInstall::Source;
  // The llama.cpp version matches the folder name b12460 of the program written above. The two
  // sources, installed and bundled, each appear once.
  state->models.engineInstalls.set({{EngineID::llamaCpp, install(EngineID::llamaCpp, "b12460", Source::installed)},
                                    {EngineID::mlx, install(EngineID::mlx, "bundled-0.2.0", Source::bundled)}});
  // The engine has an entry, but the entry holds no version to go back to.
  state->models.engineRollbackTargets.set({{EngineID::llamaCpp, std::nullopt}});
  // A download at 40 of 100 million bytes, so 40 percent, for an engine whose present install is
  // the bundled one.
  state->models.engineInstallProgress.set(
      {{EngineID::mlx, Orvane::EngineInstallProgress{EngineID::mlx, *OrvaneCore::EngineVersion::parse("0.3.1"),
                                                     40'000'000, 100'000'000}}});
  // Counted back from the real time and not from the manual `clock`, so the check lies three hours
  // back whenever the screens are made.
  state->models.engineLastChecked.set(std::chrono::system_clock::now() - std::chrono::hours(3));

  struct Sheet {
    const char* name;
    double weightsGB;
  };
  int failures = 0;
  for (const bool dark : {false, true}) {
    OrvaneViews::applyPalette(dark);
    auto& look = Orvane::AppearanceModel::shared();
    look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
    look.setIncreaseContrast(false);
    look.applyToApp();
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    // Wraps the named QML type in a window of the given size and grabs it. The window is gone
    // before this returns, so the caller's model may be a local that ends right after the call.
    const auto render = [&](const std::string& name, QObject* model, const char* type, int width, int height) {
      QQmlComponent component(&engine);
      component.setData(
          QByteArray("import QtQuick\nimport Orvane.Views.Settings\nimport Orvane.Views.Models\nWindow {\n  width: ") +
              QByteArray::number(width) + "; height: " + QByteArray::number(height) +
              "\n  required property var sheetModel\n  " + type + " { anchors.fill: parent; model: sheetModel }\n}\n",
          QUrl("qrc:/screens/Loading.qml"));
      // `sheetModel` is a required property, so it has to be given at creation; set afterwards it
      // would be too late and the window would not be created.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          component.createWithInitialProperties({{"sheetModel", QVariant::fromValue(model)}})));
      if (!window) {
        std::cerr << name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grab(*window, output / (name + suffix))) {
        ++failures;
      }
      // The closed window's textures go with the objects deleted later.
      window.reset();
      // Deferred deletions normally wait for the event loop, so they are sent by hand here, before
      // the caller's model goes.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    for (const Sheet& sheet :
         {Sheet{"load-sheet-fitting", 4.5}, Sheet{"load-sheet-tight", 8.5}, Sheet{"load-sheet-unknown", 0}}) {
      // This must come before the sheet model, which is built from the pending load that the call
      // leaves on the state; the pending load is used there without a test.
      state->flows().loading.showLoadSheet(
          state->flows().loading.inspect(sampleModel(folder, "Sample-8B-Instruct", sheet.weightsGB)),
          "Sample 8B Instruct", false);
      OrvaneViews::LoadSheetModel model(*state, state->flows().loading, *state->models.pendingLoad());
      // The tight model at its full length, over its comfortable size.
      if (sheet.weightsGB > 8) model.typeTokens(32768);
      render(sheet.name, &model, "LoadSheet", 640, 1080);
    }
    {
      // Removed before the model is inspected, so the load finds no program, although the installs
      // set above still list llama.cpp.
      fs::remove(llamaServer);
      state->flows().loading.showLoadSheet(
          state->flows().loading.inspect(sampleModel(folder, "Sample-8B-Instruct", 4.5)), "Sample 8B Instruct", false);
      OrvaneViews::LoadSheetModel model(*state, state->flows().loading, *state->models.pendingLoad());
      render("load-sheet-no-llama-server", &model, "LoadSheet", 640, 1080);
      // Put back for the dark pass, whose first three sheets need it again.
      std::ofstream(llamaServer) << "#!/bin/sh\nexit 1\n";
      fs::permissions(llamaServer, fs::perms::owner_all);
    }
    for (const bool power : {true, false}) {
      // Set before the model is built, so it starts out in the right mode.
      settings.mode.set(power ? Orvane::AppMode::power : Orvane::AppMode::beginner);
      OrvaneViews::EngineSettingsModel model(*state, {[] {}, [] {}});
      render(power ? "engine-settings-power" : "engine-settings-beginner", &model, "EngineSettingsPage", 620,
             power ? 1100 : 240);
    }
    // The loop above ends in beginner mode; the dark pass must start its sheets in power mode as
    // the light one did.
    settings.mode.set(Orvane::AppMode::power);
  }
  // Runs what is still queued while the state and the objects it was built on exist.
  main.runUntilIdle();
  return failures;
}

}  // namespace loadingscreens
