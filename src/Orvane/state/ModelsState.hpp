// The root state's models and engines: the library, the loaded models and the
// chat model, load options and loads, engine builds, notices and benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <CatalogKit/EngineSupport.hpp>
#include <EngineKit/CrashRestartPolicy.hpp>
#include <EngineKit/EngineDescriptor.hpp>
#include <EngineKit/EngineInstall.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <EngineKit/MemoryPressureMonitor.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <OrvaneCore/ids/OrvaneModelID.hpp>
#include <StorageKit/LocalModel.hpp>
#include <UpdaterKit/EngineManifest.hpp>

#include <Orvane/state/AppStateTypes.hpp>
#include <Orvane/state/InspectedModel.hpp>
#include <Orvane/state/LoadOptions.hpp>
#include <Orvane/state/Observed.hpp>
#include <Orvane/state/PendingModelLoad.hpp>

namespace Orvane {

// A notice about the chat model shown through the notice line, with the chat
// model it was shown with.
struct ModelNotice {
  std::string text;
  std::optional<OrvaneCore::OrvaneModelID> model;
  bool operator==(const ModelNotice&) const = default;
};

// Equality covers both fields, so the property holding this announces a change when the thread
// differs even if the model is the same.
struct ModelBeforeCommand {
  std::string modelID;
  UUID threadID;
  bool operator==(const ModelBeforeCommand&) const = default;
};

// Equality lets the observed property skip repeats: setting 3 of 10 twice in a row announces once.
struct BenchmarkProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  bool operator==(const BenchmarkProgress&) const = default;
};

// Holds data only. It can be neither copied nor moved, because its observed properties cannot be
// and each refers to the registrar.
struct ModelsState {
  // Both aliases are unordered maps, so code that lists their entries must choose an order itself.
  template <class V>
  using ByEngine = std::unordered_map<OrvaneCore::EngineID, V>;
  template <class V>
  using ByModel = std::unordered_map<OrvaneCore::OrvaneModelID, V>;

  explicit ModelsState(ObservationRegistrar& r) : registrar(r) {}
  // Must stay declared before the properties: members are initialised in declaration order and the
  // properties take this reference in their initialisers. The registrar has to outlive this state.
  ObservationRegistrar& registrar;

  Observed<std::vector<StorageKit::LocalModel>> libraryModels{registrar, "libraryModels"};
  // In the order they were loaded; a model loaded again moves to the end.
  Observed<std::vector<EngineKit::LoadedModel>> loadedModels{registrar, "loadedModels"};
  Observed<std::optional<OrvaneCore::OrvaneModelID>> chatModelID{registrar, "chatModelID"};
  Observed<std::optional<InspectedModel>> inspected{registrar, "inspected"};
  Observed<std::optional<PendingModelLoad>> pendingLoad{registrar, "pendingLoad"};
  // A plain map: reads are not tracked and changes are not announced, unlike the observed
  // properties around it.
  ByModel<LoadOptions> chosenLoadOptions;
  Observed<std::optional<std::int64_t>> loadEstimateSeconds{registrar, "loadEstimateSeconds"};
  Observed<std::optional<EngineKit::EngineMetrics>> metrics{registrar, "metrics"};
  // Built with 2 and a span of 600 seconds, ten minutes. A plain field, so its changes reach no
  // observer.
  EngineKit::CrashRestartPolicy crashRestarts{2, std::chrono::seconds(600)};
  Observed<ByEngine<EngineKit::EngineInstall>> engineInstalls{registrar, "engineInstalls"};
  Observed<ByEngine<EngineInstallProgress>> engineInstallProgress{registrar, "engineInstallProgress"};
  // The engines manifest as last loaded; a refresh without one keeps it.
  Observed<std::optional<UpdaterKit::EngineManifest>> engineManifest{registrar, "engineManifest"};
  Observed<std::optional<std::chrono::system_clock::time_point>> engineLastChecked{registrar, "engineLastChecked"};
  // An engine can be missing from the map or present with no version; a lookup has to tell these
  // two apart.
  Observed<ByEngine<std::optional<OrvaneCore::EngineVersion>>> engineRollbackTargets{registrar,
                                                                                     "engineRollbackTargets"};
  Observed<bool> isCheckingEngines{registrar, "isCheckingEngines", false};
  Observed<ByEngine<EngineKit::EngineCapabilities>> engineCapabilities{registrar, "engineCapabilities"};
  Observed<CatalogKit::EngineSupport> engineSupport{registrar, "engineSupport"};
  Observed<std::optional<StorageKit::LocalModel>> readyUpgrade{registrar, "readyUpgrade"};
  // The level is unobserved, while the text in memoryNotice is observed; a change of the level
  // alone announces nothing.
  EngineKit::MemoryPressureLevel memoryNoticeLevel = EngineKit::MemoryPressureLevel::normal;
  Observed<std::optional<std::string>> memoryNotice{registrar, "memoryNotice"};
  // Not observed itself: setting or clearing it does not notify a reader.
  std::optional<ModelNotice> modelNotice;
  Observed<std::optional<std::string>> modelBeforeCustomAgent{registrar, "modelBeforeCustomAgent"};
  Observed<std::optional<ModelBeforeCommand>> modelBeforeCommand{registrar, "modelBeforeCommand"};
  Observed<std::optional<BenchmarkProgress>> benchmarkProgress{registrar, "benchmarkProgress"};
  Observed<std::optional<std::string>> benchmarkError{registrar, "benchmarkError"};
};

}  // namespace Orvane
