// Every control the program's windows show reaches a handler: over the
// program's own composition, screen by screen, each visible button (a Qt
// Quick button or one of the design's), each tap handler and each signal a
// view of ours declares must have a receiver. A button whose press goes
// nowhere fails here, with the screen, the control and its text.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QGuiApplication>
#include <QMetaMethod>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>

#include <OrvaneCore/net/DeepLink.hpp>

#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/launch/Onboarding.hpp>
#include <Orvane/Views/chat/ChatScreenModels.hpp>

#include "RunningProgram.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ViewsTest::RunningProgram;
using ViewsTest::runUntil;

using ProgramControlsTest = ViewsTest::ProgramHome;

// QObject::isSignalConnected (protected) for any object: whether a C++
// connection, a QML handler or a binding listens to the signal.
struct SignalReceivers : QObject {
  static bool any(const QObject* object, const QMetaMethod& signal) {
    constexpr auto isConnected = &SignalReceivers::isSignalConnected;
    return (object->*isConnected)(signal);
  }
};

bool connected(const QObject* object, const char* signature) {
  const int index = object->metaObject()->indexOfSignal(signature);
  return index >= 0 && SignalReceivers::any(object, object->metaObject()->method(index));
}

// The signals that a QML file of the program declares on the object (not the
// change signals of its properties).
std::vector<QMetaMethod> declaredSignals(const QObject* object) {
  std::vector<QMetaMethod> found;
  const QQmlContext* context = qmlContext(object);
  for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
    if (!QByteArray(meta->className()).contains("_QML")) continue;
    std::set<int> notifiers;
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
      if (meta->property(i).hasNotifySignal()) notifiers.insert(meta->property(i).notifySignalIndex());
    }
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
      if (meta->method(i).methodType() == QMetaMethod::Signal && !notifiers.contains(i))
        found.push_back(meta->method(i));
    }
  }
  (void)context;
  return found;
}

bool programFile(const QObject* object) {
  const QQmlContext* context = qmlContext(object);
  return context && context->baseUrl().toString().startsWith("qrc:/qt/qml/Orvane/");
}

std::string describe(const QObject* object) {
  std::string text = object->metaObject()->className();
  if (!object->objectName().isEmpty()) text += " \"" + object->objectName().toStdString() + "\"";
  const QString label = object->property("text").toString();
  if (!label.isEmpty()) text += " (" + label.toStdString() + ")";
  if (const auto* context = qmlContext(object)) text += " in " + context->baseUrl().fileName().toStdString();
  return text;
}

// The controls shown in the window whose input reaches no handler; the view
// models the shown views are bound to go into `models`.
std::vector<std::string> deadControls(QQuickWindow* window, std::set<QObject*>& models) {
  std::vector<std::string> dead;
  const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
    if (!item->isVisible()) return;
    const QMetaObject* meta = item->metaObject();
    for (int i = 0; i < meta->propertyCount(); ++i) {
      const auto type = meta->property(i).metaType();
      if (!(type.flags() & QMetaType::PointerToQObject) && type != QMetaType::fromType<QVariant>()) continue;
      const QVariant read = meta->property(i).read(item);
      QObject* value = read.metaType().flags() & QMetaType::PointerToQObject ? read.value<QObject*>() : nullptr;
      if (value && QByteArray(value->metaObject()->className()).startsWith("OrvaneViews::")) models.insert(value);
    }
    if (item->inherits("QQuickAbstractButton")) {
      const bool reached = connected(item, "clicked()") || connected(item, "pressed()") ||
                           connected(item, "released()") || connected(item, "toggled()") ||
                           connected(item, "checkedChanged()") || connected(item, "pressAndHold()") ||
                           item->property("action").value<QObject*>() != nullptr;
      if (!reached) dead.push_back(describe(item));
    }
    if (programFile(item)) {
      for (const auto& signal : declaredSignals(item)) {
        if (!SignalReceivers::any(item, signal))
          dead.push_back(describe(item) + ": its signal " + signal.methodSignature().toStdString() +
                         " has no receiver");
      }
    }
    for (QObject* child : item->children()) {
      if (child->inherits("QQuickTapHandler") && child->property("enabled").toBool() &&
          !(connected(child, "tapped(QEventPoint,Qt::MouseButton)") ||
            connected(child, "singleTapped(QEventPoint,Qt::MouseButton)") ||
            connected(child, "doubleTapped(QEventPoint,Qt::MouseButton)") || connected(child, "pressedChanged()") ||
            connected(child, "longPressed()") || connected(child, "tapCountChanged()")))
        dead.push_back("a tap handler in " + describe(item));
    }
    for (auto* child : item->childItems()) visit(child);
  };
  visit(window->contentItem());
  return dead;
}

// The signals of the program's view models that nothing receives: a request
// a view model makes of the window that no one carries out. Change signals
// (of properties, and a model's own "changed" or "...Changed" for C++
// observers) tell of a new state rather than ask for anything.
std::vector<std::string> unheardRequests(const std::set<QObject*>& models) {
  std::vector<std::string> unheard;
  for (QObject* object : models) {
    for (const QMetaObject* meta = object->metaObject(); meta; meta = meta->superClass()) {
      if (!QByteArray(meta->className()).startsWith("OrvaneViews::")) continue;
      std::set<int> notifiers;
      for (int i = 0; i < meta->propertyCount(); ++i) {
        if (meta->property(i).hasNotifySignal()) notifiers.insert(meta->property(i).notifySignalIndex());
      }
      for (int i = meta->methodOffset(); i < meta->methodCount(); ++i) {
        const auto method = meta->method(i);
        if (method.methodType() != QMetaMethod::Signal || notifiers.contains(i) || SignalReceivers::any(object, method))
          continue;
        const QByteArray name = method.name();
        if (name == "changed" || name.endsWith("Changed")) continue;
        unheard.push_back(std::string(meta->className()) + "::" + method.methodSignature().toStdString());
      }
    }
  }
  return unheard;
}

// Every shown window's dead controls, each said once with where it was seen.
struct DeadControls {
  std::set<std::string> seen;
  std::vector<std::string> lines;
  void look(const std::string& screen) {
    runUntil([] { return false; }, 100ms);
    for (auto* window : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(window);
      if (!quick || !quick->isVisible()) continue;
      std::set<QObject*> models;
      if (auto* model = quick->property("model").value<QObject*>()) models.insert(model);
      for (const auto& control : deadControls(quick, models)) {
        if (seen.insert(control).second) lines.push_back(screen + ": " + control);
      }
      for (const auto& request : unheardRequests(models)) {
        if (seen.insert(request).second) lines.push_back(screen + ": " + request + " has no receiver");
      }
    }
  }
};

// Goes through the program's screens as a person does (a project in
// `home`/orchard, the model folder loaded), calling `look` on
// each with its name: the first-run steps, the empty chat, Models,
// Downloads, the chat with a loaded model and the inspector, Code mode and
// a coding session with a failed turn, every settings page and the help.
void walkScreens(const fs::path& home, const fs::path& tinyModel, RunningProgram& app, QQuickWindow* window,
                 const std::function<void(const std::string&)>& look) {
  auto& state = app.state();
  auto* model = ViewsTest::windowModel(window);

  for (const auto step :
       {Orvane::OnboardingStep::welcome, Orvane::OnboardingStep::mode, Orvane::OnboardingStep::useCase,
        Orvane::OnboardingStep::permissions, Orvane::OnboardingStep::model, Orvane::OnboardingStep::importModels,
        Orvane::OnboardingStep::starters}) {
    Orvane::Onboarding::goToStep(state, step);
    look("onboarding " + std::string(OrvaneCore::rawValue(step)));
  }
  app.skipSetup();
  runUntil([] { return false; }, 200ms);
  look("the empty chat");
  const auto show = [&](std::optional<Orvane::SidebarItem> screen, const char* slot, const char* name) {
    state.chats.screen.set(screen);
    EXPECT_TRUE(runUntil([&] { return ViewsTest::visibleItem(window, slot) != nullptr; }, 5s)) << slot;
    look(name);
  };
  show(Orvane::SidebarItem::models(), "modelsScreenSlot", "Models");
  show(Orvane::SidebarItem::downloads(), "downloadsScreenSlot", "Downloads");
  show(std::nullopt, "workspaceArea", "the chat");
  ASSERT_TRUE(ViewsTest::openAndLoad(app, window, tinyModel));
  model->setShowInspector(true);
  look("the chat with a model and the inspector");

  model->setWorkMode("code");
  EXPECT_TRUE(runUntil([&] { return ViewsTest::visibleItem(window, "codeEmptySlot") != nullptr; }, 5s));
  look("Code mode");
  auto adding = conc::spawn(app.main, [](std::shared_ptr<Orvane::AppState> s, fs::path folder) -> conc::Task<void> {
    auto project = co_await s->flows().agent.addProjectFolder(std::move(folder));
    if (project) co_await s->flows().agent.startSession(*project, false);
  }(state.shared_from_this(), home / "orchard"));
  ASSERT_TRUE(runUntil([&] { return adding.isDone() && state.activeAgent() != nullptr; }, 20s));
  look("a coding session");
  // A turn that failed: its card's Retry and Reload Model (the transcript
  // holds the turn's message, so its live section shows).
  auto agent = state.activeAgent();
  state.chats.messages.set({ViewsTest::storedMessage(agent->threadID, EngineKit::ChatRole::user, "Map the tests")});
  agent->lastEnd.set(AgentKit::TurnEnd::engineError("socket closed"));
  ASSERT_TRUE(runUntil([&] { return ViewsTest::visibleItem(window, "failedTurnCard") != nullptr; }, 10s));
  look("a coding session's failed turn");
  model->setWorkMode("chat");

  state.openSettingsWindow();
  ASSERT_TRUE(runUntil([] { return QGuiApplication::topLevelWindows().size() > 1; }, 10s));
  for (int section = 0; section <= static_cast<int>(OrvaneCore::SettingsSection::privacy); ++section) {
    state.links.settingsTab.set(static_cast<OrvaneCore::SettingsSection>(section));
    look("settings page " + std::to_string(section));
  }
  state.openHelpWindow();
  runUntil([] { return false; }, 500ms);
  look("help");
}

TEST_F(ProgramControlsTest, EveryControlAScreenShowsReachesAHandler) {
  fs::create_directories(home() / "orchard");
  RunningProgram app(executable());
  auto* window = app.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  DeadControls dead;
  walkScreens(home(), tinyModel(), app, window, [&](const std::string& screen) { dead.look(screen); });
  std::string report;
  for (const auto& line : dead.lines) report += "\n  " + line;
  EXPECT_TRUE(dead.lines.empty()) << dead.lines.size() << " controls reach no handler:" << report;
  app.delegate->requestQuit();
  ASSERT_TRUE(runUntil([&] { return app.terminations == 1; }, 60s));
}

// The texts every screen shows speak of this computer, not of the Mac's
// menu bar, Dock, Finder, keychain or build tools.
TEST_F(ProgramControlsTest, NoScreenSpeaksOfTheMac) {
  fs::create_directories(home() / "orchard");
  RunningProgram app(executable());
  auto* window = app.delegate->openMainWindow();
  ASSERT_NE(window, nullptr);
  const QStringList macWords = {"menu bar item",      "in the menu bar", "keychain", "Keychain", "Xcode",
                                "swift build",        "Finder",          "Dock",     "\u2318",   "System Settings",
                                "System Preferences", "this Mac",        "macOS"};
  std::set<std::string> found;
  walkScreens(home(), tinyModel(), app, window, [&](const std::string& screen) {
    runUntil([] { return false; }, 100ms);
    for (auto* shown : QGuiApplication::topLevelWindows()) {
      auto* quick = qobject_cast<QQuickWindow*>(shown);
      if (!quick || !quick->isVisible()) continue;
      const std::function<void(QQuickItem*)> visit = [&](QQuickItem* item) {
        if (!item->isVisible()) return;
        const QString text = item->property("text").toString();
        for (const auto& word : macWords) {
          if (text.contains(word)) found.insert(screen + ": \"" + text.left(120).toStdString() + "\"");
        }
        for (auto* child : item->childItems()) visit(child);
      };
      visit(quick->contentItem());
    }
  });
  std::string report;
  for (const auto& line : found) report += "\n  " + line;
  EXPECT_TRUE(found.empty()) << report;
  app.delegate->requestQuit();
  ASSERT_TRUE(runUntil([&] { return app.terminations == 1; }, 60s));
}

}  // namespace
