/*
 * Connects the Quick Ask controller, the global shortcut, the settings and the panel window. After
 * construction, wire installs the callbacks: the controller shows or hides the panel through
 * present, a shortcut press goes to togglePanel, and the settings watch calls syncHotKeyNow, which
 * reports a registration problem back to the controller. The window and its model are made
 * together and then reused. The login functions are static and work only on the autostart file.
 */
#include <Orvane/App/DesktopIntegration.hpp>

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <xcb/xcb.h>

#include <sys/FileUtil.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/quickask/QuickAskModel.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

namespace Orvane {

namespace fs = std::filesystem;

namespace {

// On X11 the panel is on every workspace, as EWMH's "all desktops" says.
void makeSticky(QQuickWindow& window) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11) return;
  xcb_connection_t* connection = x11->connection();
  const char name[] = "_NET_WM_DESKTOP";
  auto cookie = xcb_intern_atom(connection, 0, sizeof name - 1, name);
  // XCB hands replies over as malloc'd memory, so the caller releases them with free.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return;
  const std::uint32_t everyDesktop = 0xFFFFFFFF;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window.winId()), reply->atom,
                      XCB_ATOM_CARDINAL, 32, 1, &everyDesktop);
  std::free(reply);
  xcb_flush(connection);
}

// Whether the compositing manager's selection of `screen` has an owner.
bool compositorSelectionOwned(xcb_connection_t* connection, int screen) {
  // Screen 0 gives _NET_WM_CM_S0. A compositing manager holds this selection while it runs, so
  // having an owner is the whole test.
  const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
  auto cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str());
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!atom) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr);
  const bool owned = owner && owner->owner != XCB_NONE;
  std::free(owner);
  std::free(atom);
  return owned;
}

// The program's own display: its X server's compositor, when it draws on X11.
bool programCompositing() {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return true;
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return true;
  const QScreen* screen = QGuiApplication::primaryScreen();
  int number = 0;
  // Qt's X11 screens are the one default screen of the display.
  if (const char* display = std::getenv("DISPLAY"); display && screen) {
    const std::string text = display;
    // The screen number follows a dot after the colon: :0.1 gives 1. In my.host:0 the dot comes
    // before the colon and belongs to the host name, so the number stays 0.
    if (const auto dot = text.rfind('.'); dot != std::string::npos && dot > text.rfind(':'))
      number = std::atoi(text.c_str() + dot + 1);
  }
  return compositorSelectionOwned(x11->connection(), number);
}

// A text as a desktop entry's Exec line quotes it.
std::string quotedForExec(const std::string& text) {
  // The value is unescaped twice by its reader, first as a desktop entry string and then as a
  // quoted argument. A dollar sign therefore gets two backslashes: the first pass leaves one, and
  // the second takes it as the escape. The outer quotes keep a path with spaces as one argument.
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::shared_ptr<DesktopIntegration> DesktopIntegration::make(const std::shared_ptr<AppState>& state, QQmlEngine& engine,
                                                             std::function<void()> showMainWindow) {
  std::shared_ptr<DesktopIntegration> made(new DesktopIntegration(state, engine, std::move(showMainWindow)));
  // weak_from_this is empty until a shared_ptr owns the object, so wire cannot run inside the
  // constructor.
  made->wire();
  return made;
}

DesktopIntegration::DesktopIntegration(const std::shared_ptr<AppState>& state, QQmlEngine& engine,
                                       std::function<void()> showMainWindow)
    : state_(state),
      controller_(state->services().quickAsk),
      engine_(engine),
      showMainWindow_(std::move(showMainWindow)) {
  primarySelection = []() -> std::optional<std::string> {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->supportsSelection()) return std::nullopt;
    const QString selected = clipboard->text(QClipboard::Selection);
    if (selected.isEmpty()) return std::nullopt;
    return selected.toStdString();
  };
}

DesktopIntegration::~DesktopIntegration() {
  // The controller is shared and may outlive this object, so its callbacks are taken back here.
  if (controller_) {
    controller_->present = nullptr;
    controller_->showMainWindow = nullptr;
  }
  // The panel was given a plain pointer to panelModel_, so the window must go before the members
  // are destroyed. If the window is already gone, the QPointer is null and delete does nothing.
  delete panel_.data();
}

void DesktopIntegration::wire() {
  std::weak_ptr<DesktopIntegration> weak = weak_from_this();
  if (controller_) {
    controller_->present = [weak](bool shown) {
      auto self = weak.lock();
      if (!self) return;
      if (shown)
        self->showPanel();
      else
        self->hidePanel();
    };
    controller_->showMainWindow = [weak] {
      if (auto self = weak.lock(); self && self->showMainWindow_) self->showMainWindow_();
    };
  }
  hotKey_.onPress = [weak] {
    if (auto self = weak.lock()) self->togglePanel();
  };
  if (auto state = state_.lock()) {
    settingsWatch_ = std::make_unique<OrvaneViews::StateBridge>(state->settings().registrar(), [weak] {
      if (auto self = weak.lock()) self->syncHotKeyNow();
    });
  }
  syncHotKey();
}

void DesktopIntegration::syncHotKey() {
  // Goes through the watch instead of calling syncHotKeyNow directly. When the root state was
  // already gone in wire there is no watch, and nothing happens.
  if (settingsWatch_) settingsWatch_->refresh();
}

void DesktopIntegration::syncHotKeyNow() {
  auto state = state_.lock();
  if (!state || !controller_) return;
  const auto& settings = state->settings();
  const bool enabled = settings.quickAskHotKeyEnabled();
  // An identifier that names no preset falls back to the default shortcut, so a key is at hand
  // whatever the setting holds.
  const auto key =
      OrvaneCore::HotKey::preset(settings.quickAskHotKeyID()).value_or(OrvaneCore::HotKey::defaultQuickAsk());
  std::optional<std::string> problem;
  if (enabled)
    problem = hotKey_.registerKey(key);
  else
    hotKey_.unregisterKey();
  // Set in both cases: the problem is empty after a successful registration or with the shortcut
  // off, which clears an earlier message.
  controller_->hotKeyProblem.set(std::move(problem));
}

bool DesktopIntegration::x11CompositorRuns(const char* display) {
  int screen = 0;
  xcb_connection_t* connection = xcb_connect(display, &screen);
  // xcb_connect returns an object even when it fails, so the error must be asked for before the
  // connection is used, and the disconnect below is right in both cases.
  const bool runs = !xcb_connection_has_error(connection) && compositorSelectionOwned(connection, screen);
  xcb_disconnect(connection);
  return runs;
}

QPoint DesktopIntegration::panelOrigin(const QRect& workArea) {
  // A work area of 1920 by 1080 at 0,0 gives x = 960 - 320 = 640 and y = 216. Adding the area's
  // own x and y keeps the panel on its screen when that screen does not start at 0,0.
  return {workArea.x() + workArea.width() / 2 - 320, workArea.y() + static_cast<int>(0.2 * workArea.height())};
}

void DesktopIntegration::showPanel() {
  if (!panel_) {
    if (!controller_) return;
    // The panel's model is this integration's, handed to QML as a property
    // that leaves it owned here.
    panelModel_ = std::make_unique<OrvaneViews::QuickAskModel>(controller_);
    QQmlComponent component(&engine_, QUrl("qrc:/qt/qml/Orvane/Views/QuickAsk/QuickAskPanel.qml"));
    panel_ = qobject_cast<QQuickWindow*>(
        component.createWithInitialProperties({{"model", QVariant::fromValue<QObject*>(panelModel_.get())}}));
    // panel_ stays null after a failure, so the next showing tries again with a new model.
    if (!panel_) {
      if (auto state = state_.lock(); state && state->log())
        state->log()->error("The Quick Ask panel could not be made: " + component.errorString().toStdString());
      return;
    }
    OrvaneViews::paintWindow(panel_);
    // The signal is declared in QML and has no C++ member to point to, hence the connection by
    // name.
    QObject::connect(panel_, SIGNAL(cancelled()), panel_, SLOT(hide()));
    // Makes the native window without showing it, so that makeSticky can set its property before
    // the window manager first sees the window.
    panel_->create();
    makeSticky(*panel_);
  }
  // Asked again at each showing: a compositor may have started or ended.
  panel_->setProperty("opaque", !(compositing ? compositing() : programCompositing()));
  if (!panel_->isVisible()) {
    // A hidden panel opens on the screen with the pointer. screenAt gives null when the pointer is
    // on no screen, and then the primary one serves.
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (screen) panel_->setPosition(panelOrigin(screen->availableGeometry()));
  }
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
}

void DesktopIntegration::hidePanel() {
  if (panel_) panel_->hide();
}

void DesktopIntegration::togglePanel() {
  // A panel that is visible but lacks the focus is not hidden: the press goes to the controller,
  // as it does for a hidden one.
  if (panel_ && panel_->isVisible() && panel_->isActive()) {
    panel_->hide();
    return;
  }
  if (controller_) controller_->show(std::nullopt);
}

void DesktopIntegration::showPanelWithPrimarySelection() {
  if (!controller_) return;
  controller_->show(primarySelection ? primarySelection() : std::nullopt);
}

fs::path DesktopIntegration::autostartEntry() {
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored, as the base directory specification asks. With only
  // HOME=/home/user set, the entry is /home/user/.config/autostart/orvane.desktop.
  if (const char* configured = std::getenv("XDG_CONFIG_HOME"); configured && *configured == '/')
    config = configured;
  else if (const char* home = std::getenv("HOME"); home && *home)
    config = fs::path(home) / ".config";
  return config / "autostart" / "orvane.desktop";
}

bool DesktopIntegration::opensAtLogin() {
  const fs::path entry = autostartEntry();
  std::error_code error;
  if (!fs::is_regular_file(entry, error)) return false;
  std::ifstream in(entry);
  std::string line;
  // An entry is a few lines; a huge or odd file is read no further than this.
  for (int count = 0; count < 200 && std::getline(in, line); ++count) {
    // Either line switches the entry off while the file stays in place, so existence alone is not
    // enough. The comparison is exact.
    if (line == "Hidden=true" || line == "X-GNOME-Autostart-enabled=false") return false;
  }
  return true;
}

void DesktopIntegration::setOpenAtLogin(bool open) {
  const fs::path entry = autostartEntry();
  if (!open) {
    std::error_code error;
    // Removing an entry that does not exist is no error, so switching off twice is fine.
    fs::remove(entry, error);
    if (error) throw std::system_error(error, "Could not remove " + entry.string());
    return;
  }
  std::error_code error;
  fs::create_directories(entry.parent_path(), error);
  if (error) throw std::system_error(error, "Could not create " + entry.parent_path().string());
  // The link names the running executable, so login starts this same program wherever it is
  // installed. If it cannot be read, the bare name is left to the search path.
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  const std::string exec = error ? std::string("orvane") : quotedForExec(program.string());
  sys::writeFileAtomically(entry,
                           "[Desktop Entry]\n"
                           "Type=Application\n"
                           "Name=Orvane\n"
                           "Comment=Run language models on your own computer\n"
                           "Exec=" +
                               exec +
                               "\n"
                               "Icon=orvane\n"
                               "Terminal=false\n"
                               "X-GNOME-Autostart-enabled=true\n");
}

}  // namespace Orvane
