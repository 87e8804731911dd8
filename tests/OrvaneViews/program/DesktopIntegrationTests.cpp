// The desktop integration: the global shortcut against a private X server
// (Xvfb on a display of the test's own, started and ended by its PID), with
// key presses made through the server's XTEST extension and a second X
// client that holds a key; the Wayland case; the panel's placement, Escape
// and the login item.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>

#include <QClipboard>
#include <QCursor>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTest>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xcbext.h>

#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/App/DesktopIntegration.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/markdown/RichMarkdownItems.hpp>
#include <Orvane/Views/window/ViewTypes.hpp>
#include <Orvane/quickask/QuickAskController.hpp>

#include "ViewsTestEnvironment.hpp"
#include "support/PrivateXServer.hpp"

namespace {

namespace fs = std::filesystem;

using TestSupport::PrivateXServer;

// A connection to the private server. A loaded machine's server may refuse
// one for a moment, so this tries again for a few seconds; none when it
// never connects (the test reports that instead of crashing).
xcb_connection_t* connectToServer(const std::string& display) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    if (!xcb_connection_has_error(connection)) return connection;
    xcb_disconnect(connection);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

// Another X client: it may hold a key, and it makes real key presses through
// XTEST's FakeInput (built by hand: the extension's library is not needed).
class OtherXClient {
 public:
  explicit OtherXClient(const std::string& display) {
    connection_ = connectToServer(display);
    if (!connection_) throw std::runtime_error("no connection to the private X server " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    symbols_ = xcb_key_symbols_alloc(connection_);
  }
  ~OtherXClient() {
    xcb_key_symbols_free(symbols_);
    xcb_disconnect(connection_);
  }
  xcb_keycode_t code(xcb_keysym_t symbol) const {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols_, symbol);
    const xcb_keycode_t first = codes ? codes[0] : 0;
    std::free(codes);
    return first;
  }
  // True when the server let this client grab Alt+Space.
  bool grabAltSpace() {
    auto cookie = xcb_grab_key_checked(connection_, 1, root_, XCB_MOD_MASK_1, code(0x20), XCB_GRAB_MODE_ASYNC,
                                       XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* error = xcb_request_check(connection_, cookie);
    std::free(error);
    return error == nullptr;
  }
  void releaseAltSpace() {
    xcb_ungrab_key(connection_, code(0x20), root_, XCB_MOD_MASK_1);
    xcb_flush(connection_);
  }
  void pressAltSpace() {
    const auto alt = code(0xffe9);  // Alt_L
    const auto space = code(0x20);
    fake(XCB_KEY_PRESS, alt);
    fake(XCB_KEY_PRESS, space);
    fake(XCB_KEY_RELEASE, space);
    fake(XCB_KEY_RELEASE, alt);
    xcb_aux_sync();
  }
  // Presses of the held key that reached this client.
  int pressesReceived() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7f) == XCB_KEY_PRESS) ++received_;
      std::free(event);
    }
    return received_;
  }

 private:
  void fake(std::uint8_t type, xcb_keycode_t detail) {
    static xcb_extension_t xtest = {"XTEST", 0};
    struct {
      std::uint8_t major, minor;
      std::uint16_t length;
      std::uint8_t type, detail, pad0[2];
      std::uint32_t time, root;
      std::uint8_t pad1[8];
      std::int16_t rootX, rootY;
      std::uint8_t pad2[7];
      std::uint8_t device;
    } request{};
    static_assert(sizeof request == 36);
    request.type = type;
    request.detail = detail;
    request.root = XCB_NONE;
    iovec parts[4];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = nullptr;
    parts[3].iov_len = 0;
    xcb_protocol_request_t protocol = {2, &xtest, 2, 1};
    xcb_send_request(connection_, 0, parts + 2, &protocol);
  }
  void xcb_aux_sync() { std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr)); }

  xcb_connection_t* connection_;
  xcb_window_t root_;
  xcb_key_symbols_t* symbols_;
  int received_ = 0;
};

// What a compositing manager announces: the owner of the "_NET_WM_CM_S0"
// selection, held by a window of its own for as long as it is connected.
class CompositorStandIn {
 public:
  explicit CompositorStandIn(const std::string& display) {
    connection_ = connectToServer(display);
    if (!connection_) throw std::runtime_error("no connection to the private X server " + display);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    const xcb_window_t window = xcb_generate_id(connection_);
    xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const char name[] = "_NET_WM_CM_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(connection_, xcb_intern_atom(connection_, 0, sizeof name - 1, name), nullptr);
    xcb_set_selection_owner(connection_, window, atom->atom, XCB_CURRENT_TIME);
    std::free(atom);
    // A round trip: the server has taken the selection before the test asks.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }
  ~CompositorStandIn() { xcb_disconnect(connection_); }
  CompositorStandIn(const CompositorStandIn&) = delete;
  CompositorStandIn& operator=(const CompositorStandIn&) = delete;

 private:
  xcb_connection_t* connection_ = nullptr;
};

class DesktopIntegrationTest : public ViewsTest::FreshHome {
 protected:
  DesktopIntegrationTest() {
    state = makeRootState(defaults, settings, main, clock,
                          [&](Orvane::AppStateServices& services) { services.quickAsk = controller; });
    controller->state = state;
    controller->flows.emplace(Orvane::QuickAskFlows{state->flows().loading, state->flows().chat});
    OrvaneViews::registerViewTypes();
    qml.addImportPath(OrvaneViews::qmlImportPath);
    OrvaneViews::registerMarkdownViews(qml);
    savedDisplay = std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt;
    savedWayland =
        std::getenv("WAYLAND_DISPLAY") ? std::optional<std::string>(std::getenv("WAYLAND_DISPLAY")) : std::nullopt;
    ::unsetenv("WAYLAND_DISPLAY");
    ::unsetenv("XDG_SESSION_TYPE");
  }
  ~DesktopIntegrationTest() override {
    desktop.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    main.runUntilIdle();
    restore("DISPLAY", savedDisplay);
    restore("WAYLAND_DISPLAY", savedWayland);
  }
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }

  void make() {
    desktop = Orvane::DesktopIntegration::make(state, qml, [this] { ++mainWindowRequests; });
  }
  // Lets the shortcut's connection read what the server sent.
  void settle(int milliseconds = 150) {
    processEventsUntil([] { return false; }, milliseconds);
  }

  sys::SettingsStore defaults{home() / "settings.json"};
  Orvane::AppSettings settings{defaults};
  conc::MainExecutor main;
  conc::ManualClock clock;
  std::shared_ptr<Orvane::QuickAskController> controller = std::make_shared<Orvane::QuickAskController>();
  std::shared_ptr<Orvane::AppState> state;
  QQmlEngine qml;
  std::shared_ptr<Orvane::DesktopIntegration> desktop;
  std::optional<std::string> savedDisplay, savedWayland;
  int mainWindowRequests = 0;
};

#define NEEDS_X_SERVER(server)                                                                  \
  PrivateXServer server;                                                                        \
  if (!server.running()) GTEST_SKIP() << "Xvfb is not installed or did not start: no X server"; \
  ::setenv("DISPLAY", server.display().c_str(), 1)

// With no stored shortcut, or one that names no preset, Alt+Space is
// grabbed; turning the setting off releases it and clears the problem.
TEST_F(DesktopIntegrationTest, TheDefaultShortcutIsGrabbedAndReleasedWithTheSetting) {
  NEEDS_X_SERVER(server);
  OtherXClient other(server.display());
  settings.quickAskHotKeyEnabled.set(true);
  for (const char* stored : {"", "no-such-shortcut"}) {
    SCOPED_TRACE(stored);
    settings.quickAskHotKeyID.set(stored);
    make();
    EXPECT_FALSE(controller->hotKeyProblem().has_value()) << *controller->hotKeyProblem();
    EXPECT_TRUE(desktop->hotKey().isRegistered());
    EXPECT_FALSE(other.grabAltSpace()) << "Alt+Space is held by the application";
    desktop.reset();
  }
  make();
  controller->hotKeyProblem.set(std::string("an earlier problem"));
  settings.quickAskHotKeyEnabled.set(false);
  settle();
  EXPECT_FALSE(desktop->hotKey().isRegistered());
  EXPECT_FALSE(controller->hotKeyProblem().has_value());
  EXPECT_TRUE(other.grabAltSpace()) << "released";
}

TEST_F(DesktopIntegrationTest, AShortcutHeldByAnotherClientIsReportedAndDoesNothingHere) {
  NEEDS_X_SERVER(server);
  OtherXClient other(server.display());
  ASSERT_TRUE(other.grabAltSpace());
  settings.quickAskHotKeyEnabled.set(true);
  make();
  EXPECT_EQ(controller->hotKeyProblem(),
            std::string("Alt+Space is already used by another app. Pick a different shortcut."));
  EXPECT_FALSE(desktop->hotKey().isRegistered());
  other.pressAltSpace();
  settle(300);
  EXPECT_EQ(controller->showCount(), 0);
  EXPECT_GE(other.pressesReceived(), 1) << "the press went to the client that holds the key";

  // Once the other client lets go, choosing the shortcut again takes it.
  other.releaseAltSpace();
  settings.quickAskHotKeyID.set("control+option+49");
  settings.quickAskHotKeyID.set(OrvaneCore::HotKey::defaultQuickAsk().id());
  settle();
  EXPECT_FALSE(controller->hotKeyProblem().has_value());
}

// A press shows the panel; a second while it has the focus hides it; one
// while it is behind another window brings it forward where it is.
TEST_F(DesktopIntegrationTest, PressesShowHideAndRaiseThePanel) {
  NEEDS_X_SERVER(server);
  OtherXClient other(server.display());
  settings.quickAskHotKeyEnabled.set(true);
  make();
  ASSERT_TRUE(desktop->hotKey().isRegistered());
  other.pressAltSpace();
  ASSERT_TRUE(processEventsUntil([&] { return desktop->panel() && desktop->panel()->isVisible(); }));
  ASSERT_TRUE(processEventsUntil([&] { return desktop->panel()->isActive(); }));
  EXPECT_EQ(controller->showCount(), 1);
  other.pressAltSpace();
  ASSERT_TRUE(processEventsUntil([&] { return !desktop->panel()->isVisible(); }));

  other.pressAltSpace();
  ASSERT_TRUE(processEventsUntil([&] { return desktop->panel()->isVisible(); }));
  desktop->panel()->setPosition(40, 30);
  QQuickWindow front;
  front.show();
  front.requestActivate();
  ASSERT_TRUE(processEventsUntil([&] { return front.isActive(); }));
  other.pressAltSpace();
  ASSERT_TRUE(processEventsUntil([&] { return desktop->panel()->isActive(); }));
  EXPECT_TRUE(desktop->panel()->isVisible());
  EXPECT_EQ(desktop->panel()->position(), QPoint(40, 30)) << "not moved";
  EXPECT_EQ(controller->showCount(), 3);
}

TEST_F(DesktopIntegrationTest, OnWaylandNothingIsRegisteredAndTheProblemSaysWhatToDo) {
  ::unsetenv("DISPLAY");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  settings.quickAskHotKeyEnabled.set(true);
  make();
  EXPECT_EQ(controller->hotKeyProblem(), std::string(OrvaneApp::GlobalHotKey::waylandProblem));
  EXPECT_FALSE(desktop->hotKey().isRegistered());
}

// The first showing centres the panel on the pointer's screen with its top a
// fifth of the work area below the top; a later showing places it again;
// Escape hides it.
TEST_F(DesktopIntegrationTest, ThePanelIsPlacedOnEveryShowingAndEscapeHidesIt) {
  make();
  controller->show(std::nullopt);
  ASSERT_TRUE(desktop->panel());
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect area = screen->availableGeometry();
  const QPoint expected(area.x() + area.width() / 2 - 320, area.y() + static_cast<int>(0.2 * area.height()));
  EXPECT_EQ(desktop->panel()->position(), expected);
  EXPECT_EQ(desktop->panel()->size(), QSize(640, 520));
  EXPECT_TRUE(desktop->panel()->flags().testFlag(Qt::WindowStaysOnTopHint));

  ASSERT_TRUE(processEventsUntil([&] { return desktop->panel()->isActive(); }));
  QTest::keyClick(desktop->panel(), Qt::Key_Escape);
  ASSERT_TRUE(processEventsUntil([&] { return !desktop->panel()->isVisible(); }));
  desktop->panel()->setPosition(3, 4);
  controller->show(std::nullopt);
  EXPECT_EQ(desktop->panel()->position(), expected);
  EXPECT_EQ(controller->showCount(), 2);
}

// On an X server without a compositing manager (Xvfb, as the road suite's)
// a transparent panel would be a black rectangle around the card: it is an
// opaque window of the card's size instead, and transparent again once a
// compositor runs.
TEST_F(DesktopIntegrationTest, WithoutACompositorThePanelIsAnOpaqueWindowOfItsContentsSize) {
  NEEDS_X_SERVER(server);
  const std::string display = server.display();
  EXPECT_FALSE(Orvane::DesktopIntegration::x11CompositorRuns(display.c_str()));
  make();
  desktop->compositing = [&] { return Orvane::DesktopIntegration::x11CompositorRuns(display.c_str()); };
  controller->show(std::nullopt);
  QQuickWindow* panel = desktop->panel();
  ASSERT_TRUE(panel);
  ASSERT_TRUE(processEventsUntil([&] { return panel->isExposed(); }));
  auto* card = panel->findChild<QQuickItem*>("quickAskCard");
  ASSERT_TRUE(card);
  EXPECT_TRUE(panel->property("opaque").toBool());
  EXPECT_EQ(panel->color().alpha(), 255);
  EXPECT_EQ(panel->width(), 640);
  const double cardBottom = card->mapToScene(QPointF(0, card->height())).y();
  EXPECT_GT(panel->height(), cardBottom) << "the card and its shadow fit";
  EXPECT_LT(panel->height(), cardBottom + 24) << "no empty band below the card";
  // Every pixel is drawn: the corners outside the card are the background.
  const QImage picture = panel->grabWindow();
  const QColor corner = picture.pixelColor(2, picture.height() - 2);
  EXPECT_EQ(corner.alpha(), 255);
  EXPECT_EQ(corner.rgb() & 0xFFFFFFu, panel->color().rgb() & 0xFFFFFFu);
  EXPECT_GT(qGray(corner.rgb()), 40) << "not black in the light appearance";

  // A compositor starts: the next showing is the transparent panel again.
  panel->hide();
  CompositorStandIn compositor(display);
  EXPECT_TRUE(Orvane::DesktopIntegration::x11CompositorRuns(display.c_str()));
  controller->show(std::nullopt);
  EXPECT_FALSE(panel->property("opaque").toBool());
  EXPECT_EQ(panel->color().alpha(), 0);
  EXPECT_EQ(panel->size(), QSize(640, 520));
}

// A primary selection with text becomes the panel's selection; without one
// (or one without text) the panel shows what it showed before.
TEST_F(DesktopIntegrationTest, AQuickAskWithTheSelectionShowsItOrThePreviousContent) {
  make();
  std::optional<std::string> primary;
  desktop->primarySelection = [&] { return primary; };
  controller->show(std::string("kept text"));
  desktop->hidePanel();
  desktop->showPanelWithPrimarySelection();
  EXPECT_EQ(controller->selection(), "kept text");
  EXPECT_TRUE(desktop->panel()->isVisible());

  primary = "  selected elsewhere \n";
  desktop->showPanelWithPrimarySelection();
  EXPECT_EQ(controller->selection(), "selected elsewhere");
  EXPECT_EQ(controller->showCount(), 3);
}

TEST_F(DesktopIntegrationTest, TheLoginItemIsAnAutostartEntry) {
  const fs::path entry = home() / ".config/autostart/orvane.desktop";
  EXPECT_EQ(Orvane::DesktopIntegration::autostartEntry(), entry);
  Orvane::DesktopIntegration::setOpenAtLogin(true);
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\n")) << text;
  EXPECT_NE(text.find("\nExec=\""), std::string::npos) << text;
  Orvane::DesktopIntegration::setOpenAtLogin(false);
  EXPECT_FALSE(fs::exists(entry));
  Orvane::DesktopIntegration::setOpenAtLogin(false);  // already gone: fine

  // A folder that cannot be written is reported to the caller.
  fs::remove_all(home() / ".config/autostart");
  std::ofstream(home() / ".config/autostart") << "a file in the way";
  EXPECT_THROW(Orvane::DesktopIntegration::setOpenAtLogin(true), std::system_error);
}

}  // namespace
