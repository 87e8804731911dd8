/*
 * Connects the desktop side to the root state, keeps the list of main windows and decides when the
 * program ends. The constructor installs the dialogs and window openers; opening the first main
 * window runs attach, which adds the desktop integration, the idle callbacks and the tray. Closed
 * windows and ended background work both lead to requestQuit, which spawns the quit sequence and
 * lets it call `terminate_` at the end. Many installed callbacks capture the delegate, so its
 * destructor takes them back before its members go.
 */
#include <Orvane/App/AppDelegate.hpp>

#include <utility>

#include <QApplication>
#include <QGuiApplication>
#include <QQmlComponent>

#include <conc/TaskHandle.hpp>

#include <Orvane/App/DeepLinkRouter.hpp>
#include <Orvane/App/DesktopIntegration.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/desktop/PDFRenderer.hpp>
#include <Orvane/launch/StartupWiring.hpp>
#include <Orvane/launch/SystemPermissions.hpp>
#include <Orvane/quickask/QuickAskController.hpp>
#include <Orvane/Views/qt/DesktopNotifications.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/qt/QuickFilePanel.hpp>
#include <Orvane/Views/qt/QuickFolderChooser.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>
#include <Orvane/Views/window/HelpModel.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/QuickModelFileChooser.hpp>
#include <Orvane/Views/qt/WebPagePDFRenderer.hpp>
#include <Orvane/Views/design/ApplicationLook.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/Views/tray/SystemTray.hpp>

namespace OrvaneApp {

namespace {

// The shared pointer keeps the root state alive across the await. The delegate is held weakly,
// because `done` captures it as a plain pointer and may run only while it still exists.
conc::Task<void> quitSequence(std::shared_ptr<Orvane::AppState> state, QPointer<AppDelegate> delegate,
                              std::function<void()> done) {
  try {
    co_await state->flows().quit.prepareToQuit();
  } catch (...) {
    // The sequence notes its own failures; the program quits either way.
  }
  if (delegate) done();
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test:
// "orvane:x" is a link, "x orvane:" is not.
bool isLink(const std::string& argument) { return argument.rfind("orvane:", 0) == 0; }

}  // namespace

AppDelegate::AppDelegate(Orvane::AppState& state, sys::Logger log, std::function<void()> terminate)
    : state_(state), log_(std::move(log)), linkLog_(log_.withCategory("deeplink")), terminate_(std::move(terminate)) {
  // The view types and the import path have to be in place before this engine loads the first QML
  // window.
  OrvaneViews::registerViewTypes();
  engine_.addImportPath(OrvaneViews::qmlImportPath);
  OrvaneViews::registerMarkdownViews(engine_);
  // The look applied when the delegate attaches reaches open windows here.
  connect(&OrvaneViews::ApplicationLook::shared(), &OrvaneViews::ApplicationLook::changed, this, [this] {
    for (const auto& entry : windows_)
      if (entry.window) OrvaneViews::paintWindow(entry.window);
    for (auto* window : {helpWindow_.data(), settingsWindow_.data()})
      if (window) OrvaneViews::paintWindow(window);
  });
  // Qt would otherwise end the event loop with the last window. Here windowClosed decides, since
  // the server may go on without windows and the quit sequence has to run first.
  QGuiApplication::setQuitOnLastWindowClosed(false);
  // Every open dialog starts where the last one ended, or in the home folder.
  const auto dialogFolders = std::make_shared<OrvaneViews::DialogFolders>();
  state_.modelFileChooser =
      std::make_shared<OrvaneViews::QuickModelFileChooser>(engine_, state_.mainExecutor(), dialogFolders);
  state_.filePanel = std::make_shared<OrvaneViews::QuickFilePanel>(engine_, state_.mainExecutor(), dialogFolders);
  // Works through the file panel, so the panel has to be made before it.
  state_.folderChooser = std::make_shared<OrvaneViews::QuickFolderChooser>(state_.filePanel);
  state_.makePDFRenderer = [] { return std::make_unique<OrvaneViews::WebPagePDFRenderer>(); };
  state_.openHelpWindow = [this] { openHelpWindow(); };
  state_.presentAlert = [this](const std::string& message, const std::string& detail) { showAlert(message, detail); };
  state_.openSettingsWindow = [this] { openSettingsWindow(); };
  // The window manager's session end is a quit request like any other.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this] { requestQuit(); });
}

AppDelegate::~AppDelegate() {
  // The tray's callbacks capture this delegate, so it goes while all other members are still
  // usable.
  tray_.reset();
  // The panel was made with this delegate's engine.
  state_.desktop = nullptr;
  // These hooks come with attaching; a delegate that never attached leaves them as they are.
  if (attached_) {
    state_.onDownloadsIdle = nullptr;
    state_.onServerStopped = nullptr;
    state_.notifications.poster = nullptr;
    state_.notifications.isApplicationActive = nullptr;
    state_.permissions().checks.notifications = nullptr;
  }
  // The constructor set these, so they are cleared whether or not the delegate attached. They use
  // this delegate's engine or capture the delegate itself, and the root state would otherwise keep
  // them beyond its end.
  state_.modelFileChooser = nullptr;
  state_.filePanel = nullptr;
  state_.folderChooser = nullptr;
  state_.makePDFRenderer = nullptr;
  state_.openHelpWindow = nullptr;
  state_.presentAlert = nullptr;
  state_.openSettingsWindow = nullptr;
  // Destroying a QPointer member does not delete its window, so both are deleted here, while the
  // engine that made them still exists. Deleting null does nothing.
  delete helpWindow_.data();
  delete settingsWindow_.data();
  // A main window that goes reports its closing to this delegate, which
  // would then change the list being emptied here: it no longer listens.
  auto windows = std::exchange(windows_, {});
  for (auto& entry : windows) {
    if (!entry.window) continue;
    disconnect(entry.window, nullptr, this, nullptr);
    // The entry still owns the model, which goes only when the local list does, so the window's
    // bindings never outlive what they read.
    delete entry.window.data();
  }
}

void AppDelegate::openSingleWindow(QPointer<QQuickWindow>& window, const char* file) {
  // A QPointer becomes null when its window is deleted. A window that was merely closed is hidden
  // but still there, so it is shown again with its state.
  if (!window) {
    QQmlComponent component(&engine_, QUrl(QString("qrc:/qt/qml/Orvane/Views/") + file));
    // The cast gives null both when the QML failed to load and when its root is not a window, so
    // one test covers both.
    window = qobject_cast<QQuickWindow*>(component.create());
    if (!window) {
      log_.error(std::string(file) + " could not be made: " + component.errorString().toStdString());
      return;
    }
    OrvaneViews::paintWindow(window);
  }
  window->show();
  window->raise();
  window->requestActivate();
}

// Each call makes a window of its own, so several alerts can be open side by side.
void AppDelegate::showAlert(const std::string& message, const std::string& detail) {
  QQmlComponent component(&engine_, QUrl("qrc:/qt/qml/Orvane/Views/AlertWindow.qml"));
  auto* window = qobject_cast<QQuickWindow*>(component.createWithInitialProperties(
      {{"message", OrvaneViews::qtText(message)}, {"detail", OrvaneViews::qtText(detail)}}));
  if (!window) {
    log_.error("AlertWindow.qml could not be made: " + component.errorString().toStdString());
    return;
  }
  OrvaneViews::paintWindow(window);
  // Closing hides the window, and hiding deletes it. The deletion is deferred because the window
  // is still emitting this signal.
  connect(window, &QWindow::visibleChanged, window, [window](bool visible) {
    if (!visible) window->deleteLater();
  });
  window->show();
}

void AppDelegate::openHelpWindow() {
  // Leaves the pointer null when the QML fails, hence the test below. A window kept from an
  // earlier call already has its model and gets no second one.
  openSingleWindow(helpWindow_, "HelpWindow.qml");
  // The help model lives as long as the window, its QObject parent.
  if (helpWindow_ && !helpWindow_->property("help").value<QObject*>())
    helpWindow_->setProperty("help",
                             QVariant::fromValue<QObject*>(new OrvaneViews::HelpModel(state_, helpWindow_.data())));
}

namespace {

// The settings pages' links to the desktop, the shortcut and the chat store.
OrvaneViews::SettingsWindowModel::Pages settingsPages(Orvane::AppState& state) {
  // The callbacks hold the root state by reference, so it has to outlive the settings window whose
  // model receives them.
  OrvaneViews::SettingsWindowModel::Pages pages;
  auto& general = pages.general;
  general.setOpenAtLogin = [](bool open) { Orvane::DesktopIntegration::setOpenAtLogin(open); };
  general.opensAtLogin = [] { return Orvane::DesktopIntegration::opensAtLogin(); };
  general.hotKeyProblem = [&state]() -> std::optional<std::string> {
    // Looked up on each call, so a controller that is created or replaced after the window was
    // opened is still the one asked.
    const auto& quickAsk = state.services().quickAsk;
    return quickAsk ? quickAsk->hotKeyProblem() : std::nullopt;
  };
  general.applyHistoryEnabled = [&state](bool enabled) {
    // The page's call returns at once; the change itself runs as a task on the main executor.
    conc::spawn(state.mainExecutor(), state.flows().memory.setHistoryEnabled(enabled));
  };
  general.deleteAllHistory = [&state] { state.flows().memory.deleteAllHistory(); };
  return pages;
}

}  // namespace

void AppDelegate::openSettingsWindow() {
  openSingleWindow(settingsWindow_, "SettingsWindow.qml");
  // The window's model (and its pages' models) lives as long as the window,
  // its QObject parent.
  if (settingsWindow_ && !settingsWindow_->property("settings").value<QObject*>())
    settingsWindow_->setProperty("settings", QVariant::fromValue<QObject*>(new OrvaneViews::SettingsWindowModel(
                                                 state_, settingsPages(state_), settingsWindow_.data())));
}

// Makes the model first, because the QML gets it as an initial property, then the window, and
// records both before showing. When the QML fails, the local pointer frees the model and nothing
// has been added to the list.
QQuickWindow* AppDelegate::openMainWindow() {
  OrvaneViews::ComposerModel::Actions actions;
  actions.canStartTurn = [this] { return state_.flows().chat.canStartTurn(); };
  actions.send = [this](std::string text) { return state_.flows().chat.sendMessage(std::move(text)); };
  OrvaneViews::MainWindowModel::Services services;
  services.restoreRun = &workspaceRestoreRun_;
  services.openHelpWindow = [this] { openHelpWindow(); };
  services.openSettingsWindow = [this] { openSettingsWindow(); };
  auto model = std::make_unique<OrvaneViews::MainWindowModel>(state_, std::move(actions), std::move(services));
  connect(model.get(), &OrvaneViews::MainWindowModel::quitRequested, this, [this] { requestQuit(); });
  QQmlComponent component(&engine_, QUrl("qrc:/qt/qml/Orvane/Views/MainWindow.qml"));
  // The window's model is this delegate's (in `windows_`), handed to QML as a
  // property that leaves it owned here; it goes after its window.
  auto* window = qobject_cast<QQuickWindow*>(
      component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(model.get())}}));
  if (!window) {
    log_.error("The main window could not be made: " + component.errorString().toStdString());
    return nullptr;
  }
  OrvaneViews::paintWindow(window);
  connect(window, &QWindow::activeChanged, this, [this, window] {
    if (window->isActive()) lastActive_ = window;
  });
  // Becoming invisible is what counts as closing here, so hiding a main window from code also
  // removes it for good.
  connect(window, &QWindow::visibleChanged, this, [this, window] {
    if (!window->isVisible()) windowClosed(window);
  });
  // Recorded before the window is shown, so that attach and the visibility handlers already find
  // it in the list.
  windows_.push_back({window, std::move(model)});
  lastActive_ = window;
  window->show();
  attach();
  log_.info("Main window opened");
  return window;
}

void AppDelegate::attach() {
  // Each main window calls this, but only the first gets past this line.
  if (attached_) return;
  attached_ = true;
  // The first window is already in `windows_`, so a look change caused here repaints it through
  // the handler connected in the constructor.
  state_.settings().applyAppearance(true);
  state_.desktop = Orvane::DesktopIntegration::make(state_.shared_from_this(), engine_, [this] { showMainWindow(); });
  // The root state holds these callbacks; they hold neither it nor the
  // delegate, which clears them when it goes.
  std::weak_ptr<Orvane::AppState> weak = state_.weak_from_this();
  QPointer<AppDelegate> self(this);
  // quitIfIdle reads the root state through a plain reference, so both the state and the delegate
  // must still exist when this runs.
  auto idle = [weak, self] {
    if (weak.lock() && self) self->quitIfIdle();
  };
  state_.onDownloadsIdle = idle;
  state_.onServerStopped = idle;
  OrvaneViews::attachDesktopNotifications(state_, QDBusConnection::sessionBus());
  if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
    tray_ = std::make_unique<OrvaneViews::SystemTray>(
        state_, state_.flows().server,
        OrvaneViews::SystemTray::Shell{[this] { showMainWindow(); }, [this] { requestQuit(); }});
  }
  // Everything the root state calls is in place now; a gap would make a
  // feature do nothing without a word.
  const auto missing = Orvane::missingWiring(state_);
  if (missing.empty()) {
    log_.info(Orvane::wiringReport(missing));
  } else {
    log_.error(Orvane::wiringReport(missing));
  }
}

void AppDelegate::quitIfIdle() {
  // Either reason is enough to stay: a server that runs on without windows, or a main window that
  // is still visible. The help and settings windows do not count.
  if (state_.flows().server.keepsRunningWithoutWindows() || visibleMainWindows() > 0) return;
  requestQuit();
}

int AppDelegate::visibleMainWindows() const {
  int count = 0;
  // Entries whose window is gone or hidden add 0, so the sum can be smaller than the list.
  for (const auto& entry : windows_) count += entry.window && entry.window->isVisible() ? 1 : 0;
  return count;
}

void AppDelegate::showQuickAsk(bool withSelection) {
  const auto& desktop = state_.desktop;
  // The integration is set in attach, so nothing happens here until a main window has been opened.
  if (!desktop) return;
  if (withSelection) {
    desktop->showPanelWithPrimarySelection();
  } else if (const auto& controller = state_.services().quickAsk) {
    controller->show(std::nullopt);
  }
}

// Empty arguments hold neither a link nor a panel request, which leaves just the path that raises
// or opens a window.
void AppDelegate::showMainWindow() { handleArguments({}); }

void AppDelegate::handleArguments(const std::vector<std::string>& arguments,
                                  const std::optional<std::string>& activationToken) {
  std::optional<std::string> link;
  bool quickAsk = false;
  bool withSelection = false;
  // The order of the arguments does not matter, unknown ones are ignored, and of several links the
  // last one wins.
  for (const auto& argument : arguments) {
    if (isLink(argument)) link = argument;
    quickAsk = quickAsk || argument == "--quick-ask";
    withSelection = withSelection || argument == "--selection";
  }
  // A link takes precedence: "--quick-ask" together with "orvane:x" follows the link and shows no
  // panel. "--selection" alone has no effect and falls through to raising a window.
  if (quickAsk && !link) {
    if (activationToken) qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(*activationToken));
    showQuickAsk(withSelection);
    return;
  }
  // The last active window may have been closed or deleted since. The loop then has no early exit,
  // so the most recently opened window that is still visible is taken.
  QQuickWindow* target = lastActive_ && lastActive_->isVisible() ? lastActive_.data() : nullptr;
  if (!target) {
    for (const auto& entry : windows_) {
      if (entry.window && entry.window->isVisible()) target = entry.window;
    }
  }
  if (!target) target = openMainWindow();
  // No window could be made, so a link is dropped here as well.
  if (!target) return;
  // The desktop lets a window take the focus with the token of the launch
  // the user started; the platform reads it from the environment.
  if (activationToken) {
    qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(*activationToken));
    qputenv("DESKTOP_STARTUP_ID", QByteArray::fromStdString(*activationToken));
  }
  target->raise();
  target->requestActivate();
  // Followed last, when a main window exists and the delegate has attached.
  if (link) followLink(*link);
}

void AppDelegate::followLink(const std::string& link) { DeepLinkRouter::handle(link, state_, linkLog_); }

// Runs inside the window's own visibility signal, so the window cannot be deleted on the spot. The
// entry leaves the list at once, while the window and its model live on until the event loop
// deletes them.
void AppDelegate::windowClosed(QQuickWindow* window) {
  std::erase_if(windows_, [&](MainWindow& entry) {
    if (entry.window != window) return false;
    entry.window->deleteLater();
    // Ownership moves from the entry to the handler below, which deletes the model once the window
    // has been destroyed.
    QObject* model = entry.model.release();
    // The window's bindings read the model until the window is gone.
    connect(window, &QObject::destroyed, model, [model] { delete model; });
    return true;
  });
  // Windows that close during quitting must neither start another quit nor make the tray report
  // that the program stays.
  if (quitting_ || visibleMainWindows() > 0) return;
  // For the last visible window there are three outcomes: without a server to keep up the program
  // quits, with one the tray is told, and with one but no tray it simply runs on.
  if (!state_.flows().server.keepsRunningWithoutWindows()) {
    requestQuit();
  } else if (tray_) {
    tray_->keptRunningWithoutWindows();
  }
}

void AppDelegate::requestQuit() {
  // The flag is never reset, so requests after the first do nothing, whichever source they come
  // from.
  if (quitting_) return;
  quitting_ = true;
  if (!attached_) {
    terminate_();
    return;
  }
  log_.info("Quitting");
  // Spawning returns at once and the event loop keeps running. The sequence reaches finishQuit
  // through the callback, even when a step of it threw.
  quitSequence_.emplace(
      conc::spawn(state_.mainExecutor(), quitSequence(state_.shared_from_this(), this, [this] { finishQuit(); })));
}

void AppDelegate::finishQuit() { terminate_(); }

}  // namespace OrvaneApp

#include "moc_AppDelegate.cpp"
