/*
 * Chooses which state an empty chat is in, builds its texts, buttons, starters and tip, and runs
 * what the user presses. Bridges on the app state, the settings and the active agent call refresh,
 * which works in locals, passes the persona (or none) on to the agent's model, then stores the
 * values and emits changed if its own differ. Presses and starters are checked against the values
 * stored by the last refresh, so a control that is no longer offered does nothing.
 */
#include <Orvane/Views/empty/EmptyChatModel.hpp>

#include <variant>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>
#include <Orvane/chat/ChatFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace OrvaneViews {

namespace {

// The action string is the key press looks the button up by, so a new action needs a branch there
// as well.
QVariantMap emptyChatButton(const QString& title, const char* kind, const QString& help, bool enabled,
                            const char* action) {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("kind"), QString::fromLatin1(kind)},
          {QStringLiteral("help"), help},
          {QStringLiteral("enabled"), enabled},
          {QStringLiteral("action"), QString::fromLatin1(action)}};
}

// An unset appleModel counts as unavailable; otherwise only the first alternative of its answer,
// index 0, means the model can be used.
bool onDeviceModelAvailable(const Orvane::AppState& state) {
  if (!state.appleModel) return false;
  return state.appleModel().index() == 0;
}

// No status item, or one of another kind, counts as not loading.
bool emptyChatModelLoading(const Orvane::AppState& state) {
  const auto& item = state.status.status();
  return item && std::holds_alternative<Orvane::StatusItem::Loading>(item->value);
}

}  // namespace

// The actions go to both actions_ and agent_, so they are copied; moving them into the first would
// leave the agent's model with emptied functions.
EmptyChatModel::EmptyChatModel(Orvane::AppState& state, Orvane::ChatFlow& chat, Orvane::AgentFlow& agentFlow,
                               Orvane::LoadRoad& loading, Orvane::LibraryFlow& library, ComposerActions actions,
                               QObject* parent)
    : QObject(parent),
      app_(state),
      chat_(chat),
      loading_(loading),
      library_(library),
      actions_(actions),
      agent_(state, chat, agentFlow, actions) {
  // Forwards the agent's signal, so that a listener of this model also hears of changes refresh
  // does not compare, such as a folder that arrives later.
  connect(&agent_, &AgentEmptyModel::changed, this, &EmptyChatModel::changed);
  // A change of the agent's may change what else the refresh reads.
  agentBridge_ = std::make_unique<FollowedBridges>([this] {
    refresh();
    // The test covers the time before the constructor has set bridge_.
    if (bridge_) bridge_->refresh();
  });
  // Made after agentBridge_, which follow dereferences when this callback runs.
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&app_.registrar(), &app_.settings().registrar()}, [this] {
        // The agent bridge is pointed at the current agent first, so that it does not stay on the
        // previous one after a switch.
        follow();
        refresh();
      });
}

// Defined here, where the bridge classes held by unique_ptr are complete types.
EmptyChatModel::~EmptyChatModel() = default;

std::vector<std::string> EmptyChatModel::starterPrompts(std::optional<CatalogKit::UseCase> useCase) {
  // No use case is taken as chat. That case leaves the switch for the return at the end, which
  // differs from the list for both only in its second prompt.
  switch (useCase.value_or(CatalogKit::UseCase::chat)) {
    case CatalogKit::UseCase::chat: break;
    case CatalogKit::UseCase::coding:
      return {"Explain what a closure is with a short Swift example",
              "Write a Python script that renames photos by the date they were taken",
              "Write a unit test for a function that checks for leap years"};
    case CatalogKit::UseCase::both:
      return {"Plan a relaxed weekend in a city I\u2019ve never visited",
              "Explain the difference between a list and a set, with examples",
              "Help me write a short, friendly email asking for a deadline extension"};
  }
  return {"Plan a relaxed weekend in a city I\u2019ve never visited", "Explain how solar panels work in simple terms",
          "Help me write a short, friendly email asking for a deadline extension"};
}

QString EmptyChatModel::tipDismissHelp() const {
  return QStringLiteral("Stop showing tips. Turn them back on in Settings \u2192 Chat.");
}

// The persona is the active agent's, in a registrar of its own.
void EmptyChatModel::follow() {
  const auto agent = app_.activeAgent();
  agentBridge_->follow(agent ? std::vector{&agent->registrar()} : std::vector<Orvane::ObservationRegistrar*>{});
}

void EmptyChatModel::refresh() {
  auto& settings = app_.settings();
  const auto thread = app_.selectedThread();
  // With no thread selected the chat counts as not private.
  const bool isPrivate = thread && thread->isPrivate;
  const bool power = settings.isPowerMode();
  const auto controller = app_.activeAgent();
  const auto persona = controller ? controller->persona() : std::nullopt;

  QString state, eyebrow, fill, title, detail;
  QVariantList buttons, starters;
  QVariantMap tip;
  bool startersEnabled = false;
  std::optional<AgentKit::AgentPersona> shownPersona;
  // The missing model is tested before the persona, so an agent's chat without a model shows the
  // ways to get one, and shownPersona stays empty.
  if (!app_.loadedChatModel()) {
    state = QStringLiteral("noModel");
    eyebrow = QStringLiteral("Step one");
    fill = QStringLiteral("accent");
    title = QStringLiteral("No model loaded");
    detail = power ? QStringLiteral(
                         "Pick a model from the toolbar, get one from Models, or drop a .gguf file onto "
                         "this window.")
                   : QStringLiteral("Pick a model from the toolbar, or get one from Models.");
    const bool onDevice = onDeviceModelAvailable(app_);
    if (onDevice)
      buttons.push_back(emptyChatButton(
          QStringLiteral("Use the On-Device Model"), "primary",
          QStringLiteral("Chat with the model built into the system. Nothing to download."), true, "useOnDevice"));
    // Exactly one button is primary: the on-device one when it is offered, else this one.
    buttons.push_back(
        emptyChatButton(QStringLiteral("Browse Models"), onDevice ? "secondary" : "primary", {}, true, "browseModels"));
    if (power)
      buttons.push_back(
          emptyChatButton(QStringLiteral("Open Model File\u2026"), "secondary", {}, true, "openModelFile"));
    // Offered only while a model file is inspected, and shown disabled while a load runs.
    if (const auto& inspected = app_.models.inspected())
      buttons.push_back(emptyChatButton(QStringLiteral("Load ") + qtText(inspected->info.displayName), "secondary", {},
                                        !emptyChatModelLoading(app_), "loadInspected"));
  } else if (persona) {
    state = QStringLiteral("agent");
    // The hero texts, starters and tip stay empty in this state; the agent's model supplies its
    // own.
    shownPersona = persona;
  } else {
    state = QStringLiteral("ready");
    if (isPrivate) {
      eyebrow = QStringLiteral("Private");
      fill = QStringLiteral("pink");
      title = QStringLiteral("Private chat");
      detail = QStringLiteral("This chat stays in memory and is gone when you quit.");
    } else {
      eyebrow = QStringLiteral("On your computer");
      fill = QStringLiteral("green");
      title = QStringLiteral("Ask anything");
      detail = QStringLiteral("Everything runs on your computer. Nothing leaves it.");
    }
    // Three prompts meet three fills, so each card has a colour of its own.
    starters = promptCards(starterPrompts(settings.useCase()), {"green", "blue", "pink"});
    startersEnabled = actions_.canStartTurn ? actions_.canStartTurn() : chat_.canStartTurn();
    // A private chat neither reads nor records a tip.
    if (!isPrivate) {
      if (const auto chosen = chat_.discoveryTip())
        tip = {{QStringLiteral("id"), qtText(chosen->id)},
               {QStringLiteral("title"), qtText(chosen->title)},
               {QStringLiteral("detail"), qtText(chosen->detail)},
               {QStringLiteral("symbol"), qtText(chosen->symbol)}};
    }
  }
  // Called in every state: without a persona it clears the agent's values and forgets its folder.
  agent_.update(shownPersona);

  // The agent's values are left out of the comparison; when only they differ, the signal forwarded
  // from agent_ is the one that goes out.
  const bool same = state == state_ && isPrivate == private_ && eyebrow == eyebrow_ && fill == fill_ &&
                    title == title_ && detail == detail_ && buttons == buttons_ && starters == starters_ &&
                    startersEnabled == startersEnabled_ && tip == tip_;
  state_ = state;
  private_ = isPrivate;
  eyebrow_ = eyebrow;
  fill_ = fill;
  title_ = title;
  detail_ = detail;
  buttons_ = buttons;
  starters_ = starters;
  startersEnabled_ = startersEnabled;
  tip_ = tip;
  if (!same) Q_EMIT changed();
}

void EmptyChatModel::press(const QString& action) {
  for (const auto& button : buttons_) {
    const auto map = button.toMap();
    // The action is sought among the buttons on show, so one that the current state does not
    // offer, or any unknown string, ends the loop with nothing done.
    if (map.value(QStringLiteral("action")).toString() != action) continue;
    if (!map.value(QStringLiteral("enabled")).toBool()) return;
    if (action == QLatin1String("useOnDevice")) {
      loading_.useAppleOnDeviceModel();
    } else if (action == QLatin1String("browseModels")) {
      app_.chats.screen.set(Orvane::SidebarItem::models());
    } else if (action == QLatin1String("openModelFile")) {
      library_.chooseModelFile();
    } else if (action == QLatin1String("loadInspected")) {
      // A load may have begun since the button was built as enabled, so the status is read again.
      if (!emptyChatModelLoading(app_)) loading_.requestLoadInspected();
    }
    // Leaves the loop at once, since the action may lead to a refresh that replaces buttons_.
    return;
  }
}

void EmptyChatModel::sendStarter(const QString& text) {
  // In the agent state the starters belong to the agent's model, which has its own sendStarter;
  // this one serves the ready state alone.
  if (state_ != QLatin1String("ready") || !startersEnabled_) return;
  if (actions_.canStartTurn && !actions_.canStartTurn()) return;
  if (actions_.send) actions_.send(text.toStdString());
}

void EmptyChatModel::tipShown() {
  // Nothing is recorded for a private chat or when there is no tip to name.
  if (state_ != QLatin1String("ready") || private_ || tip_.isEmpty()) return;
  chat_.markDiscoveryTipShown(tip_.value(QStringLiteral("id")).toString().toStdString());
}

// Writes only the setting; tip_ keeps its value until a refresh replaces it.
void EmptyChatModel::dismissTips() { app_.settings().discoveryCards.set(false); }

}  // namespace OrvaneViews

#include "moc_EmptyChatModel.cpp"
