/*
 * Builds the model picker's title and menu rows from the current state, and runs what the user
 * picks. A change in the root state or the settings leads to refresh(), which fills a list of rows
 * and a map of actions side by side, tied together by each row's key. A row that cannot be chosen
 * gets no action, so choose() needs no checks of its own beyond finding the key. The availability
 * and fit of a model are read through two replaceable functions, which the constructor fills in
 * when they are unset.
 */
#include <Orvane/Views/window/ModelPickerModel.hpp>

#include <StorageKit/ModelLibrary.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>
#include <Orvane/agent/AgentFlow.hpp>

namespace OrvaneViews {

namespace {

// An unknown fit gives no caption instead of a guess, and the subtitle is then built without one.
// The switch has no default, so compilers that check enums can point out a label added later.
std::optional<std::string> fitCaption(std::optional<FitKit::FitLabel> fit) {
  if (!fit) return std::nullopt;
  switch (*fit) {
    case FitKit::FitLabel::runsGreat: return "Runs great";
    case FitKit::FitLabel::runsOK: return "Runs OK";
    case FitKit::FitLabel::tight: return "Tight";
    case FitKit::FitLabel::tooBig: return "Too big";
  }
  return std::nullopt;
}

// Returns plain string literals, which lets the call sit in one conditional with the other symbol
// names. An unknown fit shows as an empty circle.
const char* fitSymbol(std::optional<FitKit::FitLabel> fit) {
  if (!fit) return "circle";
  switch (*fit) {
    case FitKit::FitLabel::runsGreat: return "checkmark.circle";
    case FitKit::FitLabel::runsOK: return "circle.lefthalf.filled";
    case FitKit::FitLabel::tight: return "exclamationmark.circle";
    case FitKit::FitLabel::tooBig: return "xmark.circle";
  }
  return "circle";
}

// Section and separator rows keep enabled at its default of true, yet choosing them does nothing,
// because no action is stored for their empty key.
QVariantMap pickerRow(const char* kind, QString key, QString title, QString subtitle = {}, QString symbol = {},
                      bool enabled = true) {
  return {{"kind", kind},         {"key", key},       {"title", title},
          {"subtitle", subtitle}, {"symbol", symbol}, {"enabled", enabled}};
}

}  // namespace

ModelPickerModel::ModelPickerModel(Orvane::AppState& state, Orvane::LibraryFlow& library, Orvane::LoadRoad& loading,
                                   Orvane::AgentFlow& agentFlow, QObject* parent)
    : ModelPickerModel(state, library, loading, agentFlow, Reads(), parent) {}

ModelPickerModel::ModelPickerModel(Orvane::AppState& state, Orvane::LibraryFlow& library, Orvane::LoadRoad& loading,
                                   Orvane::AgentFlow& agentFlow, Reads reads, QObject* parent)
    : QObject(parent),
      state_(state),
      library_(library),
      loading_(loading),
      agentFlow_(agentFlow),
      reads_(std::move(reads)) {
  // Both functions must be set before the bridge exists, since refresh() calls them without
  // testing them.
  if (!reads_.availability)
    reads_.availability = [](const auto& model) { return StorageKit::ModelLibrary::availability(model); };
  if (!reads_.fit) reads_.fit = [this](const auto& model) { return library_.fitLabel(model); };
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()},
      [this] { refresh(); });
}

// Defaulted where StateBridges is a complete type, which unique_ptr needs to delete it. The bridge
// is the last member declared, so it is destroyed before the rows and actions its callback writes.
ModelPickerModel::~ModelPickerModel() = default;

void ModelPickerModel::refresh() {
  const auto& status = state_.status.status();
  // Points into the status item, so it is good only while refresh() runs; a null means nothing is
  // loading.
  const auto* loading = status ? std::get_if<Orvane::StatusItem::Loading>(&status->value) : nullptr;
  const auto chat = state_.loadedChatModel();
  const auto& library = state_.models.libraryModels();
  QString title;
  // Loading wins over a model already in use: while B loads and A is still the chat model, the
  // title is B and the accessibility text reads "Model: B, loading".
  if (loading) {
    title = QString::fromStdString(loading->name);
  } else if (!chat) {
    title = library.empty() ? QStringLiteral("Get a model") : QStringLiteral("Choose a model");
  } else {
    title = QString::fromStdString(library_.chatModelName().value_or("Model loaded"));
  }
  const QString loadState = loading ? QStringLiteral("loading")
                            : chat  ? QStringLiteral("loaded")
                                    : QStringLiteral("not loaded");
  const QString accessibility = QStringLiteral("Model: ") + title + QStringLiteral(", ") + loadState;

  QVariantList rows;
  std::map<QString, std::function<void()>> actions;
  const bool codeMode = state_.chats.workMode() == Orvane::WorkMode::code;
  if (!library.empty()) {
    rows.push_back(pickerRow("section", {}, QStringLiteral("Your Models")));
    for (const auto& model : library_.chatLibraryModels()) {
      const auto availability = reads_.availability(model);
      const bool available = availability.isAvailable();
      const auto fit = reads_.fit(model);
      const bool loaded = state_.isLoaded(model);
      const bool isChat = chat && chat->request.modelID == OrvaneCore::OrvaneModelID(model.id);
      // The first match decides. A model that is in memory but does not serve the chat gets the
      // memory chip, and the fit symbol appears only for one that is available and not loaded.
      const char* symbol = isChat      ? "checkmark"
                           : loaded    ? "memorychip"
                           : available ? fitSymbol(fit)
                                       : "exclamationmark.triangle";
      // The reason is dereferenced only when the model is unavailable.
      const std::string subtitle =
          available ? agentFlow_.modelSubtitle(model, fitCaption(fit)) : availability.missing->message();
      // An unknown fit differs from tooBig and so does not disable the row; neither does tight. In
      // code mode a model that fits is still disabled if it cannot be used for coding.
      const bool enabled =
          available && fit != FitKit::FitLabel::tooBig && !(codeMode && !agentFlow_.isCodingCapable(model));
      const QString key = QStringLiteral("model:") + QString::fromStdString(model.id);
      rows.push_back(pickerRow("entry", key, QString::fromStdString(model.displayName),
                               QString::fromStdString(subtitle), symbol, enabled));
      if (!enabled) continue;
      // The model is captured by value, as the loop's reference does not outlive refresh().
      // Whether it was loaded is also fixed here, and stays right only because each refresh builds
      // the actions anew.
      actions[key] = [this, model, loaded] {
        if (loaded) {
          library_.switchChatModel(model);
        } else {
          loading_.requestLoad(model, false);
        }
      };
    }
  }
  // The reader may be unset, and its answer may be something other than an engine; in both cases
  // the whole section is left out.
  if (state_.appleModel) {
    const auto apple = state_.appleModel();
    if (std::holds_alternative<std::shared_ptr<EngineKit::ChatEngine>>(apple)) {
      rows.push_back(pickerRow("section", {}, QStringLiteral("Built into the system")));
      const bool serving = chat && chat->isAppleFoundation;
      // This row stays enabled in code mode, where only its subtitle changes. The name is passed
      // with its length, so it need not end in a null character.
      rows.push_back(
          pickerRow("entry", QStringLiteral("apple"),
                    QString::fromUtf8(EngineKit::AppleFoundationEngine::displayName.data(),
                                      static_cast<int>(EngineKit::AppleFoundationEngine::displayName.size())),
                    codeMode ? QStringLiteral("No download \u00b7 Chat and documents, not coding")
                             : QStringLiteral("No download \u00b7 Web search only in chat \u00b7 Small context"),
                    serving ? QStringLiteral("checkmark") : QStringLiteral("apple.intelligence")));
      actions[QStringLiteral("apple")] = [this] { loading_.useAppleOnDeviceModel(); };
    }
  }
  rows.push_back(pickerRow("separator", {}, {}));
  rows.push_back(pickerRow("entry", QStringLiteral("getMore"), QStringLiteral("Get More Models\u2026")));
  actions[QStringLiteral("getMore")] = [this] { state_.chats.screen.set(Orvane::SidebarItem::models()); };
  if (state_.settings().isPowerMode()) {
    rows.push_back(pickerRow("entry", QStringLiteral("openModel"), QStringLiteral("Open Model\u2026")));
    actions[QStringLiteral("openModel")] = [this] { library_.chooseModelFile(); };
  }
  if (chat) {
    rows.push_back(pickerRow("entry", QStringLiteral("unload"), QStringLiteral("Unload Model")));
    // The id is copied into the action because chat is a local of refresh().
    actions[QStringLiteral("unload")] = [this, id = chat->request.modelID] { loading_.unloadModel(id); };
  }

  // Replaced on every refresh, even when the rows look the same, since functions cannot be
  // compared. It comes before changed(), so a listener that calls choose() at once finds the
  // actions of the new rows.
  actions_ = std::move(actions);
  const bool differs = title != title_ || (loading != nullptr) != isLoading_ || chat.has_value() != hasChatModel_ ||
                       accessibility != accessibilityText_ || rows != rows_;
  title_ = title;
  isLoading_ = loading != nullptr;
  hasChatModel_ = chat.has_value();
  accessibilityText_ = accessibility;
  rows_ = rows;
  if (differs) Q_EMIT changed();
}

void ModelPickerModel::choose(const QString& key) {
  const auto found = actions_.find(key);
  if (found == actions_.end()) return;
  // Copied out of the map first: the action can change the state, and a refresh that follows would
  // replace actions_ and destroy the function while it is still running.
  const auto action = found->second;
  action();
}

}  // namespace OrvaneViews

#include "moc_ModelPickerModel.cpp"
