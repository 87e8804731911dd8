// The application's ties to the desktop outside its own windows: the global
// Quick Ask shortcut kept in line with its two settings, the floating Quick
// Ask panel (a frameless, always-on-top tool window made on first use and
// reused), bringing a main window forward for the panel, and the login item.
// One per launch; the root state keeps it in `desktop`. It holds the root
// state weakly (the state holds it), and every callback it installs holds it
// weakly too.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QPoint>
#include <QPointer>
#include <QRect>

#include <Orvane/App/GlobalHotKey.hpp>

class QQmlEngine;
class QQuickWindow;

namespace OrvaneViews {
class QuickAskModel;
class StateBridge;
}  // namespace OrvaneViews

namespace Orvane {

class AppState;
class QuickAskController;

class DesktopIntegration : public std::enable_shared_from_this<DesktopIntegration> {
 public:
  // Builds it and wires the controller's callbacks and the shortcut;
  // `showMainWindow` opens or raises a main window.
  static std::shared_ptr<DesktopIntegration> make(const std::shared_ptr<AppState>& state, QQmlEngine& engine,
                                                  std::function<void()> showMainWindow);
  ~DesktopIntegration();
  DesktopIntegration(const DesktopIntegration&) = delete;
  DesktopIntegration& operator=(const DesktopIntegration&) = delete;

  // Registers or releases the shortcut as the settings say, and again after
  // every change of either setting.
  void syncHotKey();
  // Shows the panel (made on first use): placed again when it was hidden,
  // brought forward where it is when it was showing.
  void showPanel();
  void hidePanel();
  // A press of the shortcut: hides the panel when it has the focus, else
  // shows it through the controller.
  void togglePanel();
  // Shows the panel with the desktop's primary selection when it holds text
  // (`orvane --quick-ask --selection`), else as it was.
  void showPanelWithPrimarySelection();

  // The text of the desktop's primary selection, none when it holds no
  // text; Qt's selection clipboard unless a test gives its own.
  std::function<std::optional<std::string>()> primarySelection;

  // Whether a compositing manager runs, asked at each showing: without
  // one a transparent window is drawn black, so the panel becomes an opaque
  // window of its content's size. On X11 the compositor's selection of the
  // program's screen says; elsewhere windows are composited. A test may
  // give its own.
  std::function<bool()> compositing;
  // Whether the X server at `display` has a compositing manager: an owner
  // of the "_NET_WM_CM_S<screen>" selection of its default screen.
  static bool x11CompositorRuns(const char* display);

  QQuickWindow* panel() const { return panel_.data(); }
  OrvaneApp::GlobalHotKey& hotKey() { return hotKey_; }

  // Where the panel goes in a work area: centred across, its top one fifth
  // of the height below the top.
  static QPoint panelOrigin(const QRect& workArea);

  // Starts the application when the user logs in (true) or no longer
  // (false), through the desktop's autostart entry; throws
  // std::system_error when the entry cannot be written or removed.
  static void setOpenAtLogin(bool open);
  static std::filesystem::path autostartEntry();
  // Whether the autostart entry exists and the desktop is not told to hide
  // or skip it.
  static bool opensAtLogin();

 private:
  DesktopIntegration(const std::shared_ptr<AppState>& state, QQmlEngine& engine, std::function<void()> showMainWindow);
  void wire();
  void syncHotKeyNow();

  std::weak_ptr<AppState> state_;
  std::shared_ptr<QuickAskController> controller_;
  QQmlEngine& engine_;
  std::function<void()> showMainWindow_;
  OrvaneApp::GlobalHotKey hotKey_;
  std::unique_ptr<OrvaneViews::StateBridge> settingsWatch_;
  std::unique_ptr<OrvaneViews::QuickAskModel> panelModel_;
  QPointer<QQuickWindow> panel_;
};

}  // namespace Orvane
