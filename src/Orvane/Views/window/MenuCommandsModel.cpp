/*
 * Keeps the menu bar's enabled states in step with the program and carries out its commands. A
 * change in the root state, the settings or the active agent leads to refresh(), which works out
 * the presets, flags and recent errors together, stores them and emits changed() once if something
 * differs. The command methods then hand the work to a flow, a state setter or a callback from
 * Actions. Those that can be disabled test the values stored by the last refresh, so a shortcut
 * obeys the same answer the menu shows.
 */
#include <Orvane/Views/window/MenuCommandsModel.hpp>

#include <QClipboard>
#include <QGuiApplication>

#include <ChatKit/export/ChatExporter.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>
#include <Orvane/Views/window/StatusStripModel.hpp>

namespace OrvaneViews {

namespace {

// The shown chat's last message is a reply.
bool endsWithReply(const Orvane::AppState& state) {
  const auto& messages = state.chats.messages();
  // The empty test must come first, because back() on an empty list is undefined behaviour.
  return !messages.empty() && messages.back().role == EngineKit::ChatRole::assistant;
}

}  // namespace

MenuCommandsModel::MenuCommandsModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agentFlow,
                                     Orvane::LibraryFlow& library, Orvane::TelemetryFlow& telemetry, Actions actions,
                                     QObject* parent)
    : QObject(parent),
      state_(state),
      chat_(chat),
      agentFlow_(agentFlow),
      library_(library),
      telemetry_(telemetry),
      actions_(std::move(actions)) {
  // Whether the active agent runs is in its own registrar.
  agentBridge_ = std::make_unique<FollowedBridges>([this] { refresh(); });
  // Made after agentBridge_, which its callback dereferences. The header declares the two in the
  // same order, so on destruction this one goes first and the callback's target is still there.
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()}, [this] {
        const auto agent = state_.activeAgent();
        // The active agent may have changed along with the state, so the followed registrar is set
        // again each time. Without an agent the list is empty; its type is spelled out so that
        // both branches of the conditional have the same type.
        agentBridge_->follow(agent ? std::vector{&agent->registrar()} : std::vector<Orvane::ObservationRegistrar*>{});
        refresh();
      });
}

// Defaulted here rather than in the header, where the bridge types are only forward declared and
// unique_ptr could not delete them.
MenuCommandsModel::~MenuCommandsModel() = default;

void MenuCommandsModel::refresh() {
  auto& settings = state_.settings();
  const bool power = settings.isPowerMode();
  QStringList presets;
  if (power)
    for (const auto& preset : settings.chatPresets().presets) presets.push_back(QString::fromStdString(preset.name));
  const bool noScreen = !state_.chats.screen().has_value();
  const bool hasThread = state_.activeThreadID().has_value();
  const auto agent = state_.activeAgent();
  // True only when there is no active agent at all. An active agent that is not running still
  // blocks regenerate and continue, while it does not by itself enable stop.
  const bool agentIdle = agent == nullptr;
  const bool canStart = chat_.canStartTurn();
  Flags flags;
  flags.textBigger = !settings.textSize().isLargest();
  flags.textSmaller = !settings.textSize().isSmallest();
  flags.actualSize = !settings.textSize().isStandard();
  flags.scaleBigger = !settings.interfaceScale().isLargest();
  flags.scaleSmaller = !settings.interfaceScale().isSmallest();
  flags.standardScale = !settings.interfaceScale().isStandard();
  flags.exportChat = hasThread && noScreen;
  // Either source is enough: a generation task of the chat, or an active agent that is running.
  flags.stop = state_.tasks.generationTask().has_value() || (agent && agent->isRunning());
  flags.regenerate = endsWithReply(state_) && canStart && agentIdle && noScreen;
  flags.continueReply = chat_.canContinueLastReply() && canStart && agentIdle && noScreen;
  flags.copyLastReply = chat_.lastReplyText().has_value() && noScreen;
  flags.createSkill = hasThread && noScreen;
  QVariantList recent;
  // The UUID's text goes to the menu as the id, and copyRecentError() finds the entry again by
  // comparing the same text.
  for (const auto& entry : state_.status.recentErrors())
    recent.push_back(QVariantMap{{"id", QString::fromStdString(entry.id.uuidString())},
                                 {"title", StatusTexts::recentErrorTitle(entry)}});
  // Compared before the fields are overwritten, and the signal sent after, so whoever reads the
  // properties on changed() gets the new values. One signal serves them all, so a single changed
  // flag makes every binding read again.
  const bool differs = power != powerMode_ || presets != presetNames_ || !(flags == flags_) || recent != recentErrors_;
  powerMode_ = power;
  presetNames_ = presets;
  flags_ = flags;
  recentErrors_ = recent;
  if (differs) Q_EMIT changed();
}

void MenuCommandsModel::newChat(bool isPrivate) {
  conc::spawn(state_.mainExecutor(), chat_.newChat(isPrivate, std::nullopt));
}

void MenuCommandsModel::newChatFromPreset(int index) {
  if (!powerMode_) return;
  // The index counts in the saved order, as presetNames does, but is looked up in the live list,
  // which may be shorter than the one the menu was built from. With two presets, 0 and 1 pass,
  // while -1 and 2 do nothing.
  const auto& presets = state_.settings().chatPresets().presets;
  if (index < 0 || static_cast<std::size_t>(index) >= presets.size()) return;
  conc::spawn(state_.mainExecutor(), chat_.newChat(false, presets[static_cast<std::size_t>(index)]));
}

void MenuCommandsModel::newCodingSession() { agentFlow_.startCoding(); }

void MenuCommandsModel::quickAsk() {
  // Calling an empty std::function throws std::bad_function_call, so each callback is tested
  // before use.
  if (actions_.quickAsk) actions_.quickAsk();
}

void MenuCommandsModel::openModelFile() {
  if (powerMode_) library_.chooseModelFile();
}

void MenuCommandsModel::exportChat(int format) {
  if (!flags_.exportChat) return;
  // The flag dates from the last refresh, so the thread is read again here and may be gone by now.
  const auto thread = state_.activeThreadID();
  if (!thread) return;
  switch (format) {
    case 0: chat_.exportChat(*thread, ChatKit::ChatExportFormat::markdown); break;
    case 1: chat_.exportChat(*thread, ChatKit::ChatExportFormat::json); break;
    case 2: chat_.exportChat(*thread, ChatKit::ChatExportFormat::html); break;
    case 3: chat_.exportChatAsPDF(*thread); break;
    default: break;
  }
}

void MenuCommandsModel::importChats() { chat_.importChats(); }

void MenuCommandsModel::openSettings() {
  if (state_.openSettingsWindow) state_.openSettingsWindow();
}

void MenuCommandsModel::quit() {
  if (actions_.quit) actions_.quit();
}

void MenuCommandsModel::makeTextBigger() {
  // The flag is false at the largest size, so larger() is not asked to step past the end. The
  // other size and scale commands are held at their limits in the same way, and the two resets do
  // nothing when the standard value is already set.
  if (flags_.textBigger) state_.settings().textSize.set(state_.settings().textSize().larger());
}

void MenuCommandsModel::makeTextSmaller() {
  if (flags_.textSmaller) state_.settings().textSize.set(state_.settings().textSize().smaller());
}

void MenuCommandsModel::actualSize() {
  if (flags_.actualSize) state_.settings().textSize.set(OrvaneCore::TextSize::standard());
}

void MenuCommandsModel::makeWindowTextBigger() {
  if (flags_.scaleBigger) state_.settings().interfaceScale.set(state_.settings().interfaceScale().larger());
}

void MenuCommandsModel::makeWindowTextSmaller() {
  if (flags_.scaleSmaller) state_.settings().interfaceScale.set(state_.settings().interfaceScale().smaller());
}

void MenuCommandsModel::standardWindowText() {
  if (flags_.standardScale) state_.settings().interfaceScale.set(OrvaneCore::InterfaceScale::standard());
}

void MenuCommandsModel::showChat() {
  // An open screen would stay over the chat if only the mode changed, so it is cleared as well.
  state_.chats.screen.set(std::nullopt);
  state_.chats.workMode.set(Orvane::WorkMode::chat);
}

void MenuCommandsModel::showCode() {
  state_.chats.screen.set(std::nullopt);
  state_.chats.workMode.set(Orvane::WorkMode::code);
}

void MenuCommandsModel::stopGenerating() {
  if (flags_.stop) chat_.stopTurns();
}

void MenuCommandsModel::regenerateReply() {
  if (flags_.regenerate) chat_.regenerateLastReply();
}

void MenuCommandsModel::continueReply() {
  if (flags_.continueReply) chat_.continueLastReply();
}

void MenuCommandsModel::copyLastReply() {
  if (!flags_.copyLastReply) return;
  const auto text = chat_.lastReplyText();
  // A reply with empty text still has a value and so leaves the command enabled. It must be caught
  // before clear(), which would wipe the clipboard for nothing.
  if (!text || text->empty()) return;
  auto* clipboard = QGuiApplication::clipboard();
  clipboard->clear();
  clipboard->setText(QString::fromStdString(*text));
}

void MenuCommandsModel::createSkill() {
  if (flags_.createSkill) state_.agents.showCreateSkillSheet.set(true);
}

void MenuCommandsModel::openHelp() {
  if (state_.openHelpWindow) state_.openHelpWindow();
}

void MenuCommandsModel::keyboardShortcuts() {
  // Set before the window is opened, so the topic is already in place when help appears.
  state_.links.helpTopicID.set("shortcuts");
  openHelp();
}

void MenuCommandsModel::openFeedback(const QString& kind) {
  if (actions_.openFeedback) actions_.openFeedback(kind);
}

void MenuCommandsModel::copyRecentError(const QString& id) {
  for (const auto& entry : state_.status.recentErrors()) {
    // An id that matches no entry, such as one cleared since the menu was shown, copies nothing.
    if (QString::fromStdString(entry.id.uuidString()) != id) continue;
    copyErrorDetails(entry.error);
    return;
  }
}

void MenuCommandsModel::clearRecentErrors() { state_.clearRecentErrors(); }

void MenuCommandsModel::exportDiagnostics() {
  // Unlike the other callbacks, an unset one here has a fallback: the telemetry flow exports
  // directly.
  if (actions_.exportDiagnostics)
    actions_.exportDiagnostics();
  else
    telemetry_.exportDiagnostics();
}

}  // namespace OrvaneViews

#include "moc_MenuCommandsModel.cpp"
