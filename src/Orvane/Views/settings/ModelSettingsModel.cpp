#include <Orvane/Views/settings/ModelSettingsModel.hpp>

#include <algorithm>
#include <cmath>

#include <QLocale>
#include <QVariantList>

#include <EngineKit/AppleFoundationEngine.hpp>
#include <StorageKit/LocalModel.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/settings/SettingsSections.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/helpers/HelperModels.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace OrvaneViews {

namespace {

using OrvaneCore::ModelChoice;
using OrvaneCore::ModelJob;

struct JobRow {
  ModelJob job;
  const char* label;
  const char* defaultLabel;
};

constexpr std::array<JobRow, 2> jobRows{{
    {ModelJob::helper, "Titles and short tasks", "Same as chat"},
    {ModelJob::compaction, "Summaries when compacting", "Same as titles"},
}};

// A slider value on its 0.05 grid, within [low, high].
double onSliderGrid(double value, double low, double high) {
  if (!std::isfinite(value)) return low;
  return std::clamp(std::round(value * 20.0) / 20.0, low, high);
}

QString twoDecimals(double value) { return QLocale().toString(value, 'f', 2); }

bool appleAvailable(const Orvane::AppState& state) {
  return state.appleModel && !std::holds_alternative<EngineKit::AppleOnDeviceModel::Unavailable>(state.appleModel());
}

QVariantList textItems(const QStringList& texts) {
  QVariantList items;
  for (const auto& text : texts) items.append(text);
  return items;
}

}  // namespace

ModelSettingsModel::ModelSettingsModel(Orvane::AppState& state, Orvane::HelperModels& helperModels,
                                       Orvane::ChatFlow& chat, Orvane::LoadRoad& loading,
                                       std::function<void()> refreshInspected, QObject* parent)
    : SettingsPageModel(state, parent),
      helperModels_(helperModels),
      chat_(chat),
      loading_(loading),
      refreshInspected_(std::move(refreshInspected)) {
  if (!refreshInspected_) refreshInspected_ = [this] { loading_.reinspect(); };
  startWatching();
}

std::vector<StorageKit::LocalModel> ModelSettingsModel::candidates(const Orvane::AppState& state) {
  const auto helpers = SettingsSections::helperCatalogueIDs(state);
  std::vector<StorageKit::LocalModel> out;
  for (const auto& model : state.models.libraryModels())
    if (model.capabilities.chat && !model.capabilities.servesRetrieval()) out.push_back(model);
  std::ranges::stable_sort(out, [&](const StorageKit::LocalModel& a, const StorageKit::LocalModel& b) {
    const bool aHelper = SettingsSections::isHelperModel(a, helpers);
    const bool bHelper = SettingsSections::isHelperModel(b, helpers);
    if (aHelper != bHelper) return aHelper;
    return a.sizeBytes < b.sizeBytes;
  });
  return out;
}

QVariantMap ModelSettingsModel::compute() {
  const auto& s = state_.settings();
  const QLocale locale;

  QStringList contextTexts;
  int contextIndex = -1;
  for (std::size_t i = 0; i < contextChoices.size(); ++i) {
    const auto value = contextChoices[i];
    if (value == s.contextTokens()) contextIndex = static_cast<int>(i);
    contextTexts << (value == 0 ? QStringLiteral("Automatic") : locale.toString(qlonglong(value)) + " tokens");
  }
  QStringList kvTexts{QStringLiteral("Automatic")};
  int kvIndex = s.kvQuant() ? -1 : 0;
  for (const auto quant : OrvaneCore::allKVQuants) {
    if (s.kvQuant() == quant) kvIndex = static_cast<int>(kvTexts.size());
    kvTexts << qtText(OrvaneCore::rawValue(quant));
  }
  QStringList replyTexts{QStringLiteral("No limit")};
  int replyIndex = s.maxReplyTokens() == 0 ? 0 : -1;
  for (const auto limit : replyLimits) {
    if (s.maxReplyTokens() == limit) replyIndex = static_cast<int>(replyTexts.size());
    replyTexts << QString::number(limit) + " tokens";
  }

  // The jobs' pickers.
  const auto models = candidates(state_);
  const bool apple = appleAvailable(state_);
  const bool appleIsDefault = helperModels_.appleModelIsDefaultHelper();
  const auto available = [&](const ModelChoice& choice) {
    switch (choice.kind) {
      case ModelChoice::Kind::sameAsChat: return true;
      case ModelChoice::Kind::appleFoundation: return apple;
      case ModelChoice::Kind::library:
        return std::ranges::any_of(models, [&](const auto& m) { return m.id == choice.id; });
    }
    return false;
  };
  QVariantList jobs;
  jobItems_.clear();
  for (const auto& row : jobRows) {
    auto& choices = jobItems_[row.job];
    QStringList texts;
    choices.push_back(std::nullopt);
    texts << qtText(SettingsSections::automaticLabel(helperModels_, row.job, row.defaultLabel));
    if (row.job == ModelJob::compaction || appleIsDefault) {
      choices.push_back(ModelChoice::sameAsChat());
      texts << QStringLiteral("Same as chat");
    }
    if (apple) {
      choices.push_back(ModelChoice::appleFoundation());
      texts << qtText(EngineKit::AppleFoundationEngine::displayName);
    }
    for (const auto& model : models) {
      choices.push_back(ModelChoice::library(model.id));
      texts << qtText(model.displayName);
    }
    const auto stored = s.modelDefaults().choice(row.job);
    if (stored && !available(*stored)) {
      choices.push_back(*stored);
      texts << QStringLiteral("Not available");
    }
    int index = -1;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      const auto& c = choices[i];
      // A library choice matches its model whatever its variant.
      const bool same = stored && c && c->kind == stored->kind && c->id == stored->id;
      if ((!stored && !c) || same) {
        index = static_cast<int>(i);
        break;
      }
    }
    jobs.append(QVariantMap{{"job", qtText(OrvaneCore::rawValue(row.job))},
                            {"label", QString::fromUtf8(row.label)},
                            {"items", textItems(texts)},
                            {"index", index}});
  }

  // Document search.
  const auto embedders = chat_.embeddingModelCandidates();
  documentItems_ = {"", "off"};
  QStringList documentTexts{QStringLiteral("Automatic"), QStringLiteral("Keywords only")};
  for (const auto& model : embedders) {
    documentItems_.push_back(model.id);
    documentTexts << qtText(model.displayName);
  }
  const auto documentIndex = std::ranges::find(documentItems_, s.documentSearchModel()) - documentItems_.begin();
  const QString documentCaption =
      embedders.empty() ? QStringLiteral(
                              "Documents and folders too long for the model are searched by keyword. Download Nomic "
                              "Embed Text to also search by meaning.")
                        : QStringLiteral(
                              "Documents and folders too long for the model are searched, and only the matching "
                              "passages are sent. Automatic uses an installed embedding model; it loads only while a "
                              "turn needs it.");

  const auto& note = state_.helpers.helperFallbackNote();
  return {
      {"contextItems", textItems(contextTexts)},
      {"contextIndex", contextIndex},
      {"kvItems", textItems(kvTexts)},
      {"kvIndex", kvIndex},
      {"jobs", jobs},
      {"documentItems", textItems(documentTexts)},
      {"documentIndex", documentIndex < std::ssize(documentItems_) ? int(documentIndex) : -1},
      {"documentCaption", documentCaption},
      {"temperature", s.temperature()},
      {"temperatureText", twoDecimals(s.temperature())},
      {"topP", s.topP()},
      {"topPText", s.topP() >= 1 ? QStringLiteral("Off") : twoDecimals(s.topP())},
      {"replyItems", textItems(replyTexts)},
      {"replyIndex", replyIndex},
      {"fallbackNote", note ? qtText(*note) : QString()},
  };
}

void ModelSettingsModel::setContext(int index) {
  if (index < 0 || index >= int(contextChoices.size())) return;
  if (contextChoices[index] == state_.settings().contextTokens()) return;
  state_.settings().contextTokens.set(contextChoices[index]);
  refreshInspected_();
}

void ModelSettingsModel::setKVCache(int index) {
  if (index < 0 || index > int(OrvaneCore::allKVQuants.size())) return;
  const std::optional<OrvaneCore::KVQuant> quant =
      index == 0 ? std::nullopt : std::optional(OrvaneCore::allKVQuants[index - 1]);
  if (quant == state_.settings().kvQuant()) return;
  state_.settings().kvQuant.set(quant);
  refreshInspected_();
}

void ModelSettingsModel::setReplyLimit(int index) {
  if (index < 0 || index > int(replyLimits.size())) return;
  state_.settings().maxReplyTokens.set(index == 0 ? 0 : replyLimits[index - 1]);
}

void ModelSettingsModel::setDocumentSearch(int index) {
  if (index < 0 || index >= int(documentItems_.size())) return;
  state_.settings().documentSearchModel.set(documentItems_[index]);
}

void ModelSettingsModel::setJobChoice(const QString& job, int index) {
  const auto which = OrvaneCore::fromRawValue<ModelJob>(job.toStdString());
  if (!which || !jobItems_.contains(*which)) return;
  const auto& items = jobItems_[*which];
  if (index < 0 || index >= int(items.size())) return;
  auto defaults = state_.settings().modelDefaults();
  defaults.setChoice(*which, items[index]);
  state_.settings().modelDefaults.set(std::move(defaults));
}

void ModelSettingsModel::setTemperature(double value) { state_.settings().temperature.set(onSliderGrid(value, 0, 2)); }

void ModelSettingsModel::setTopP(double value) { state_.settings().topP.set(onSliderGrid(value, 0.05, 1)); }

}  // namespace OrvaneViews

#include "moc_ModelSettingsModel.cpp"
