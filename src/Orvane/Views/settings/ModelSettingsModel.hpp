// The models page (power mode): the context length and KV-cache type of the
// next load, the model of each helper job, the embedding model of document
// search, and the default sampling of chat replies. Only the context and KV
// changes touch the model being inspected.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <OrvaneCore/models/ModelDefaults.hpp>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class ChatFlow;
class HelperModels;
class LoadRoad;
}  // namespace Orvane

namespace StorageKit {
struct LocalModel;
}

namespace OrvaneViews {

class ModelSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  static constexpr std::array<std::int64_t, 8> contextChoices{0, 2048, 4096, 8192, 16384, 32768, 65536, 131072};
  static constexpr std::array<std::int64_t, 6> replyLimits{256, 512, 1024, 2048, 4096, 8192};

  // The page asks the helper models and the chat flow which models its
  // pickers offer. `refreshInspected` recomputes the inspected model's
  // facts; by default the load road's.
  ModelSettingsModel(Orvane::AppState& state, Orvane::HelperModels& helperModels, Orvane::ChatFlow& chat,
                     Orvane::LoadRoad& loading, std::function<void()> refreshInspected = {}, QObject* parent = nullptr);

  // The chat models a job may use: helper-role catalogue models first, then
  // by size; never an embedding or reranking model.
  static std::vector<StorageKit::LocalModel> candidates(const Orvane::AppState& state);

  // Indices into the items of the view.
  Q_INVOKABLE void setContext(int index);
  Q_INVOKABLE void setKVCache(int index);
  Q_INVOKABLE void setReplyLimit(int index);
  Q_INVOKABLE void setDocumentSearch(int index);
  // `job` is "helper" or "compaction".
  Q_INVOKABLE void setJobChoice(const QString& job, int index);
  // Snapped to steps of 0.05 within the slider's range.
  Q_INVOKABLE void setTemperature(double value);
  Q_INVOKABLE void setTopP(double value);

 protected:
  QVariantMap compute() override;

 private:
  Orvane::HelperModels& helperModels_;
  Orvane::ChatFlow& chat_;
  Orvane::LoadRoad& loading_;
  std::function<void()> refreshInspected_;
  // What each item of a job's picker stands for (nothing: the default).
  std::map<OrvaneCore::ModelJob, std::vector<std::optional<OrvaneCore::ModelChoice>>> jobItems_;
  std::vector<std::string> documentItems_;
};

}  // namespace OrvaneViews
