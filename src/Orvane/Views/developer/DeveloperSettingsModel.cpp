/*
 * Builds the developer page's map from the server's state, the stored settings and the page's own
 * DeveloperTabState, and passes user actions back to them. Drafts and dialogs (port text, key
 * name, revealed key, pending revoke) live in the tab state, so the methods that change them call
 * refresh() afterwards. Switches and limits are written straight to the settings, after which the
 * server switch is told. Starting and stopping runs as a spawned coroutine. The sections and the
 * request log are child models with maps of their own.
 */
#include <Orvane/Views/developer/DeveloperSettingsModel.hpp>

#include <QClipboard>
#include <QGuiApplication>
#include <QVariantList>

#include <algorithm>

#include <EngineKit/LoadedModel.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/server/ServerSwitch.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/developer/DeveloperSectionsModel.hpp>
#include <Orvane/Views/developer/RequestLogSheetModel.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/developer/DeveloperTabState.hpp>

namespace OrvaneViews {

namespace {

// The state is held while the switch runs, so its server switch lives as long.
conc::Task<void> runDeveloperServerSwitch([[maybe_unused]] std::shared_ptr<Orvane::AppState> state,
                                          Orvane::ServerSwitch& serverSwitch, bool on) {
  // A coroutine copies its parameters into its frame, so the shared pointer holds the state until
  // the awaited start or stop is over. The switch is a mere reference and depends on that.
  if (on) {
    co_await serverSwitch.start();
  } else {
    co_await serverSwitch.stop();
  }
}

// The names are part of the map's contract with QML, so renaming one means changing the page too.
const char* developerStatusDotName(Orvane::DeveloperTabState::StatusDot dot) {
  switch (dot) {
    case Orvane::DeveloperTabState::StatusDot::running: return "running";
    case Orvane::DeveloperTabState::StatusDot::failed: return "failed";
    case Orvane::DeveloperTabState::StatusDot::stopped: return "stopped";
  }
  // Reached only by a value outside the enumerators. Leaving out a default case lets the compiler
  // warn when a new enumerator has no name here.
  return "stopped";
}

void copyPlainText(const std::string& text) {
  if (auto* clipboard = QGuiApplication::clipboard()) {
    clipboard->clear();
    clipboard->setText(qtText(text));
  }
}

}  // namespace

// Both child models get this object as their QObject parent and are deleted with it, so the raw
// pointers need no delete. The base class is constructed before the members, which is why "this"
// can already serve as a parent in the initialiser list.
DeveloperSettingsModel::DeveloperSettingsModel(Orvane::AppState& state, Orvane::ServerSwitch& serverSwitch,
                                               QObject* parent)
    : SettingsPageModel(state, parent),
      serverSwitch_(serverSwitch),
      sections_(new DeveloperSectionsModel(state, serverSwitch, this)) {
  requestLog_ = new RequestLogSheetModel(state, this);
  if (const auto& server = state_.server()) {
    tab_ = std::make_unique<Orvane::DeveloperTabState>(state_.settings(), *server,
                                                       [this] { serverSwitch_.settingsChanged(); });
    // The first computation lets this bridge record the owner's properties
    // the page reads; the refresh then publishes the new map.
    serverBridge_ = std::make_unique<StateBridge>(server->registrar(), [this] {
      compute();
      refresh();
    });
  }
  startWatching();
  // Gives the server bridge its first run, in which it records the server properties that
  // compute() reads.
  if (serverBridge_) serverBridge_->refresh();
}

DeveloperSettingsModel::~DeveloperSettingsModel() = default;

DeveloperSectionsModel* DeveloperSettingsModel::sections() const { return sections_; }

QVariantMap DeveloperSettingsModel::compute() {
  const auto& server = state_.server();
  if (!tab_ || !server) return {{"available", false}};
  auto& settings = state_.settings();
  // The dot and the text both come from this one line, so they describe the same server state.
  const auto status = Orvane::DeveloperTabState::statusLine(server->state());
  QVariantList keys;
  // Taken once, so that the ages of the keys are measured from the same moment.
  const auto now = std::chrono::system_clock::now();
  for (const auto& key : server->keys()) {
    // The row carries the key's prefix with an ellipsis, not the key. A key without a last use
    // reads "Never used".
    keys.append(QVariantMap{
        {"id", qtText(key.id)},
        {"name", qtText(key.name)},
        {"prefix", qtText(key.prefix + "\u2026")},
        {"lastUse", key.lastUsedAt ? qtText("Used " + relativeDateText(*key.lastUsedAt, now)) : QString("Never used")},
    });
  }
  QVariantList limits;
  const auto& choices = Orvane::DeveloperTabState::requestsPerClientChoices();
  for (const auto choice : choices) limits.append(qtText(Orvane::DeveloperTabState::requestsPerClientLabel(choice)));
  // The stored limit may not be among the choices; "limitIndex" is then -1 and no entry is
  // selected. A limit equal to the third choice gives 2.
  const auto chosen = std::ranges::find(choices, settings.apiServerRequestsPerMinute());
  QVariantList snippets;
  const auto chat = state_.loadedChatModel();
  // The snippets name the loaded chat model; with none loaded, snippets() gets no id and decides
  // what to write instead.
  for (const auto& s : tab_->snippets(chat ? std::optional(chat->request.modelID.rawValue()) : std::nullopt)) {
    snippets.append(QVariantMap{{"title", qtText(s.title)}, {"text", qtText(s.text)}});
  }
  // Optional values are flattened to strings: without a revealed key, a key error or a pending
  // revoke, the matching entry is empty, and the page can test for that.
  return {
      {"available", true},
      {"serverOn", settings.apiServerEnabled()},
      {"transitioning", server->isTransitioning()},
      {"statusDot", QString(developerStatusDotName(status.dot))},
      {"statusText", qtText(status.text)},
      {"portText", qtText(tab_->portText)},
      {"canApplyPort", tab_->canApplyPort()},
      {"bindAll", settings.apiServerBindAll()},
      {"bindAllEnabled", tab_->bindAllSwitchEnabled()},
      {"requireKey", settings.apiServerRequireKeyOnLoopback()},
      {"requireKeyEnabled", tab_->requireKeySwitchEnabled()},
      {"accessCaption", qtText(tab_->accessCaption())},
      {"keys", keys},
      {"newKeyName", qtText(tab_->newKeyName)},
      {"revealedKey", tab_->revealedKey ? qtText(*tab_->revealedKey) : QString()},
      {"keyError", server->keyError() ? qtText(*server->keyError()) : QString()},
      {"revokeTitle",
       tab_->pendingRevoke ? qtText("Revoke \u201C" + tab_->pendingRevoke->name + "\u201D?") : QString()},
      {"limitLabels", limits},
      {"limitIndex", chosen == choices.end() ? -1 : static_cast<int>(chosen - choices.begin())},
      {"snippets", snippets},
  };
}

void DeveloperSettingsModel::appear() {
  // Comes before the refresh, so the published map already holds what shown() has set.
  if (tab_) tab_->shown();
  refresh();
}

void DeveloperSettingsModel::setServerOn(bool on) {
  // The caller does not wait for the switch to finish. What the page shows comes from the setting
  // and the server's state that compute() reads, not from the value passed here.
  conc::spawn(state_.mainExecutor(), runDeveloperServerSwitch(state_.shared_from_this(), serverSwitch_, on));
}

void DeveloperSettingsModel::setPortText(const QString& text) {
  if (!tab_) return;
  tab_->portText = text.toStdString();
  refresh();
}

void DeveloperSettingsModel::applyPort() {
  if (tab_) tab_->applyPort();
  refresh();
}

void DeveloperSettingsModel::setBindAll(bool on) {
  // The setting is stored before the switch is told, so that the switch finds the new value when
  // it reads the settings.
  state_.settings().apiServerBindAll.set(on);
  serverSwitch_.settingsChanged();
}

void DeveloperSettingsModel::setRequireKey(bool on) {
  state_.settings().apiServerRequireKeyOnLoopback.set(on);
  serverSwitch_.settingsChanged();
}

void DeveloperSettingsModel::setRequestsPerMinuteIndex(int index) {
  const auto& choices = Orvane::DeveloperTabState::requestsPerClientChoices();
  // Takes the same positions as "limitIndex" in the map; its -1 for an unlisted limit is rejected
  // here and leaves the stored value alone.
  if (index < 0 || index >= static_cast<int>(choices.size())) return;
  state_.settings().apiServerRequestsPerMinute.set(choices[static_cast<std::size_t>(index)]);
  serverSwitch_.settingsChanged();
}

void DeveloperSettingsModel::setNewKeyName(const QString& name) {
  if (!tab_) return;
  tab_->newKeyName = name.toStdString();
  refresh();
}

void DeveloperSettingsModel::createKey() {
  if (tab_) tab_->createKey();
  // Publishes the outcome either way: the revealed key, the key error and the name draft are read
  // again.
  refresh();
}

void DeveloperSettingsModel::copyRevealedKey() {
  if (tab_ && tab_->revealedKey) copyPlainText(*tab_->revealedKey);
}

void DeveloperSettingsModel::hideRevealedKey() {
  // Drops the tab state's copy of the key; the refresh then replaces the one in the published map
  // with an empty string.
  if (tab_) tab_->revealedKey.reset();
  refresh();
}

void DeveloperSettingsModel::askToRevoke(const QString& keyID) {
  const auto& server = state_.server();
  if (!tab_ || !server) return;
  for (const auto& key : server->keys()) {
    // Compares in QString form, the form in which the map gave out the id. Nothing is revoked yet:
    // this fills "revokeTitle", and confirmRevoke() or cancelRevoke() settles it. An unknown id
    // leaves the pending key as it was.
    if (qtText(key.id) == keyID) tab_->pendingRevoke = key;
  }
  refresh();
}

void DeveloperSettingsModel::cancelRevoke() {
  if (tab_) tab_->cancelRevoke();
  refresh();
}

void DeveloperSettingsModel::confirmRevoke() {
  if (tab_) tab_->confirmRevoke();
  refresh();
}

void DeveloperSettingsModel::copySnippet(int index) {
  // Copies from the published map, so the clipboard gets the very text on the page. An unavailable
  // map has no "snippets"; the list is then empty and the range check rejects the index.
  const auto list = view().value("snippets").toList();
  if (index < 0 || index >= list.size()) return;
  copyPlainText(list[index].toMap().value("text").toString().toStdString());
}

}  // namespace OrvaneViews

#include "moc_DeveloperSettingsModel.cpp"
