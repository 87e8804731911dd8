/*
 * Registers sample models in a real library and runs folder imports, then grabs the storage page
 * and the onboarding's import step. A single state, database and executor serve the whole run.
 * Library refreshes and imports are asynchronous, so each is pumped to its end before the picture
 * that depends on it. The storage pictures come first, because the second part switches the
 * catalogue to offline. Windows are destroyed before the models they show.
 */
#include "ModelImportScreens.hpp"

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <CatalogKit/CatalogueStore.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sql/Database.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/Views/onboarding/ImportModelsStepModel.hpp>
#include <Orvane/Views/onboarding/OnboardingModel.hpp>
#include <Orvane/Views/datasettings/StorageModelsModel.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

#include "ScreenRootState.hpp"

namespace modelimportscreens {

namespace fs = std::filesystem;

namespace {

// A GGUF header naming a small llama model, enough for the library to
// register it.
void writeScreenGGUF(const fs::path& file, const std::string& name) {
  // The four letters are the magic at the start of a GGUF file; the fields after them must follow
  // in this exact order.
  std::string bytes = "GGUF";
  // Numbers are appended as the host holds them in memory, which on a little-endian machine is the
  // byte order GGUF normally uses.
  const auto u32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  const auto u64 = [&](std::uint64_t v) { bytes.append(reinterpret_cast<const char*>(&v), 8); };
  // A GGUF string is a 64-bit length followed by its bytes, without a terminator: "llama" takes 8
  // + 5 = 13 bytes.
  const auto text = [&](const std::string& s) {
    u64(s.size());
    bytes += s;
  };
  // Format version 3, no tensors, then the number of metadata entries. That 4 must match the keys
  // written below, so adding or removing one means changing it too.
  u32(3);
  u64(0);
  u64(4);
  text("general.architecture");
  // Each value is preceded by its type: 8 marks a string and 4 an unsigned 32-bit number.
  u32(8);
  text("llama");
  text("general.name");
  u32(8);
  text(name);
  text("llama.block_count");
  u32(4);
  u32(2);
  text("llama.context_length");
  u32(4);
  u32(4096);
  fs::create_directories(file.parent_path());
  // Binary mode keeps the bytes unchanged on every platform. The temporary stream closes at the
  // end of the statement, so the file is complete when the function returns.
  std::ofstream(file, std::ios::binary) << bytes;
}

// Runs the main executor and Qt's events until `done` holds (at most 5 s).
void pumpScreenUntil(conc::MainExecutor& main, const std::function<bool()>& done) {
  // The condition is tested before each round, so one that already holds returns at once. Running
  // out of rounds ends the wait in the same way, and the caller is not told which it was.
  for (int i = 0; i < 1000 && !done(); ++i) {
    main.runUntilIdle();
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The size is taken from the caller and not measured, so a file of a few hundred bytes can be
// listed as several gigabytes.
StorageKit::LocalModel screenLibraryModel(const std::string& id, const std::string& name, const fs::path& file,
                                          StorageKit::LibrarySource source, std::uint64_t size) {
  StorageKit::LocalModel model;
  model.id = id;
  model.displayName = name;
  model.rootPath = file.string();
  model.sizeBytes = size;
  model.source = source;
  model.capabilities.chat = true;
  return model;
}

}  // namespace

// Returns the number of pictures that failed, at most six: four of the storage page and two of the
// import step.
int modelImportScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "model-import";
  fs::create_directories(folder / "models");
  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  // The library and the app state share this database.
  auto database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder / "orvane.sqlite"));
  auto library = std::make_shared<StorageKit::ModelLibrary>(*database);
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .database = database,
      .library = library,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  // `task` stays alive across the pump, which runs the refresh on this thread until it is done or
  // the rounds run out.
  const auto refreshScreenLibrary = [&] {
    auto task = conc::spawn(main, state->flows().library.refreshLibrary());
    pumpScreenUntil(main, [&] { return task.isDone(); });
  };

  int failures = 0;
  // The storage page: empty, then with models and an import's summary.
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const bool filled : {false, true}) {
      // The light pass leaves its models behind, and the dark pass begins with the empty page, so
      // the library is cleared before every picture.
      for (const auto& model : library->all()) library->remove(model.id);
      if (filled) {
        const fs::path downloaded = folder / "models" / "qwen3-8b" / "Qwen3-8B-Q4_K_M.gguf";
        writeScreenGGUF(downloaded, "Qwen3 8B");
        library->registerModel(screenLibraryModel("qwen3-8b-q4", "Qwen3 8B Instruct", downloaded,
                                                  StorageKit::LibrarySource::download, 5'030'000'000));
        // Of the models registered here, this one alone is marked as used, so the list shows a row
        // with a last use beside rows without.
        library->markUsed("qwen3-8b-q4", std::chrono::system_clock::now() - std::chrono::hours(3));
        // The blob's name has no .gguf ending, so its header is what shows that it is a model.
        const fs::path blob = folder / "ollama" / "blobs" / "sha256-4f2a";
        writeScreenGGUF(blob, "Llama 3.2");
        library->registerModel(screenLibraryModel("import:ollama:llama3.2", "llama3.2:3b", blob,
                                                  StorageKit::LibrarySource::importOllama, 2'020'000'000));
        auto coder = screenLibraryModel("import:folder:coder", "Qwen2.5 Coder 1.5B Instruct",
                                        folder / "lmstudio" / "coder-1.5b.gguf",
                                        StorageKit::LibrarySource::importLMStudio, 1'100'000'000);
        writeScreenGGUF(coder.rootPath, "Coder");
        coder.capabilities.coding = true;
        library->registerModel(coder);
        // No file is written for this entry, unlike the three above, so the library holds a path
        // that this run does not create.
        library->registerModel(screenLibraryModel("import:folder:drive", "Mistral Small 24B",
                                                  "/media/screens/MODELS/mistral-small-24b.gguf",
                                                  StorageKit::LibrarySource::importFolder, 14'300'000'000));
      }
      // The refresh runs before the window model is made, so the page starts from the library as
      // just changed.
      refreshScreenLibrary();
      state->links.settingsTab.set(OrvaneCore::SettingsSection::storage);
      OrvaneViews::SettingsWindowModel model(*state, {});
      auto* models =
          qobject_cast<OrvaneViews::StorageModelsModel*>(model.data()->property("storageModels").value<QObject*>());
      QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
      // The property is passed at creation because the QML needs it from the start. The cast gives
      // null when loading fails or the root is not a window. The window is declared after `model`,
      // so it is destroyed first on every way out of the loop body.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&model)}})));
      const std::string name = filled ? "settings-storage-models" : "settings-storage-empty";
      if (!window) {
        std::cerr << name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      window->resize(920, 900);
      // The page shows the summary of an import made while it is shown.
      if (filled && models) {
        // One file has a valid header and the other is plain text, so the import meets a model and
        // a file that is none.
        const fs::path picked = folder / "picked";
        writeScreenGGUF(picked / "gemma-3-4b-it-Q4_K_M.gguf", "Gemma 3 4B");
        std::ofstream(picked / "broken.gguf") << "not a model";
        models->importFolder(picked);
        pumpScreenUntil(main, [&] { return !models->importing(); });
        models->select("import:ollama:llama3.2");
      }
      if (!grab(*window, output / (name + suffix))) ++failures;
      // Objects marked with deleteLater normally wait for the event loop. Sending these events by
      // hand deletes them now, while the window model still exists.
      window.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }

  // The import step after a folder import, while the catalogue is offline.
  settings.mode.set(Orvane::AppMode::power);
  settings.onboardingStep.set(std::string("importModels"));
  // The catalogue is present but empty and carries an error, which differs from having no
  // catalogue value at all.
  CatalogKit::CatalogueState offline;
  offline.catalogue = CatalogKit::Catalogue{};
  offline.lastError = CatalogKit::CatalogueError::offline();
  state->downloads.catalogue.set(offline);
  // One flow serves both looks and only the window is made anew, so what the light import leaves
  // in the library is still there in the dark pass.
  auto flow = std::make_unique<OrvaneViews::OnboardingModel>(*state, state->flows().loading, state->flows().downloads,
                                                             state->flows().catalogue, state->flows().library);
  auto* step = qobject_cast<OrvaneViews::ImportModelsStepModel*>(flow->importStep());
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    QQmlComponent component(&engine);
    // The URL is a base for resolving names and a label in error messages; the QML itself comes
    // from the string.
    component.setData(
        "import QtQuick\nimport Orvane.Views\nimport Orvane.Views.Onboarding\nWindow {\n  width: 900; height: 720\n"
        "  required property var flowModel\n"
        "  OnboardingView { anchors.fill: parent; model: flowModel }\n}\n",
        QUrl("qrc:/screens/ImportStep.qml"));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"flowModel", QVariant::fromValue<QObject*>(flow.get())}})));
    if (!window) {
      std::cerr << "onboarding-import-models: " << component.errorString().toStdString() << "\n";
      ++failures;
      continue;
    }
    // The step's showing starts afresh, so the import runs after it.
    const fs::path again = folder / (dark ? "again-dark" : "again-light");
    // Each look has its own folder and model name, so the dark pass imports a file that the light
    // pass has not already brought in.
    writeScreenGGUF(again / "phi-4-mini-Q4_K_M.gguf", dark ? "Phi 4 Mini dark" : "Phi 4 Mini");
    step->importFolder(again);
    // The grab has to wait for the import, or the picture would show it still running.
    pumpScreenUntil(main, [&] { return !step->importing(); });
    if (!grab(*window, output / (std::string("onboarding-import-models") + (dark ? "-dark.png" : "-light.png"))))
      ++failures;
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // The flow goes first, so work that ends with it can finish on the executor while the state is
  // still alive.
  flow.reset();
  main.runUntilIdle();
  return failures;
}

}  // namespace modelimportscreens
