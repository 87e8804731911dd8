// Helper models of background jobs (titles, follow-ups, compaction, memory,
// agent drafts): the on-device model, a library model loaded next to the chat
// model, or the chat model itself, and the runner that retries once on the
// chat model.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/models/ModelChoice.hpp>
#include <StorageKit/LocalModel.hpp>
#include <conc/Task.hpp>

#include <Orvane/helpers/HelperModel.hpp>

namespace Orvane {

class AppState;
class LoadRoad;

class HelperModels {
 public:
  HelperModels(AppState& state, LoadRoad& loading) : state_(state), loading_(loading) {}
  HelperModels(const HelperModels&) = delete;
  HelperModels& operator=(const HelperModels&) = delete;

  static constexpr std::int64_t helperMaxContext = 16384;
  static constexpr std::int64_t helperUnknownContext = 4096;
  static constexpr std::chrono::seconds helperKeepAlive{300};
  // Never throws; writes `helpers.helperFallbackNote`.
  conc::Task<std::optional<HelperModel>> chooseHelperModel(OrvaneCore::ModelJob job,
                                                           std::optional<std::string> preferring);
  void releaseHelper(const HelperModel& helper);
  std::optional<HelperModel> chatModelAsHelper();
  bool appleModelIsDefaultHelper() const;
  // Chooses a helper, runs `body` on it and gives it back; a failure on a
  // helper other than the chat model is run once more on the chat model for
  // the helper and compaction jobs. False when no helper could be chosen
  // (the body did not run); the body's last error is rethrown.
  using HelperJob = std::function<conc::Task<void>(HelperModel)>;
  conc::Task<bool> withHelperModel(OrvaneCore::ModelJob job, std::optional<std::string> preferring, HelperJob body);
  std::optional<StorageKit::LocalModel> preferredLibraryModel(const std::string& reference) const;
  // A helper, or the sentence why the library model cannot be one.
  conc::Task<std::variant<HelperModel, std::string>> libraryHelper(std::string id);
  HelperModel helperModel(const EngineKit::LoadedModel& loaded, std::string name);
  // Throws HelperUnavailable for a refusal, else the inspection's or the
  // engine's error.
  conc::Task<EngineKit::LoadedModel> loadHelperModel(StorageKit::LocalModel model);

 private:
  AppState& state_;
  LoadRoad& loading_;
};

}  // namespace Orvane
