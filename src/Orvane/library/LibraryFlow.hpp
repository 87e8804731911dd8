// The application's side of the model library: the root state's copy of the
// library and the lookups on it, making a loaded library model the chat
// model, adopting a moved models folder, the model picker's fit label, a
// model file of the person's own opened from the chooser or a drop, and
// removing a model.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CatalogKit/CatalogueModel.hpp>
#include <FitKit/FitLabel.hpp>
#include <StorageKit/LocalModel.hpp>
#include <StorageKit/ModelsRoot.hpp>
#include <conc/Task.hpp>

#include <Orvane/loading/LoadFollowUps.hpp>

namespace Orvane {

class AppState;
class LoadRoad;
class TelemetryFlow;

class LibraryFlow : public LibraryRefresh {
 public:
  LibraryFlow(AppState& state, LoadRoad& loading, TelemetryFlow& telemetry)
      : state_(state), loading_(loading), telemetry_(telemetry) {}
  LibraryFlow(const LibraryFlow&) = delete;
  LibraryFlow& operator=(const LibraryFlow&) = delete;

  // ---- The library copy (ModelLibraryCopy.cpp).
  // Reads the library into `libraryModels`; only the latest refresh started
  // assigns what it read.
  conc::Task<void> refreshLibrary() override;
  std::vector<StorageKit::LocalModel> chatLibraryModels() const;
  void switchChatModel(const StorageKit::LocalModel& model);
  std::optional<std::string> chatModelName() const;
  std::optional<CatalogKit::CatalogueModel> catalogueModel(std::string_view id) const;
  // Adopts the models folder after it has moved.
  void setModelsRoot(StorageKit::ModelsRoot root);

  // ---- The model picker's fit label (LibraryFitLabel.cpp); none when the
  // model's shape is unknown. Opens no file.
  std::optional<FitKit::FitLabel> fitLabel(const StorageKit::LocalModel& model) const;

  // ---- A model file of the person's own (ModelFileOpening.cpp): read,
  // registered in the library and shown in the inspector, not loaded.
  void chooseModelFile();
  void openModelFile(std::filesystem::path url);
  // Opens the first dropped GGUF file; false (the drop refused) without one.
  bool openDroppedFiles(const std::vector<std::filesystem::path>& files);

  // ---- Removing a model (ModelRemoval.cpp); returns at once and finishes
  // in a task.
  void removeModel(const StorageKit::LocalModel& model);

 private:
  AppState& state_;
  LoadRoad& loading_;
  TelemetryFlow& telemetry_;
  // The number of the latest library refresh: only the latest may write what
  // it ends with.
  std::uint64_t latestRefresh_ = 0;
};

}  // namespace Orvane
