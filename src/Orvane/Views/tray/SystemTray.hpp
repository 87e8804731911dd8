// The program's icon in the desktop's system tray (a StatusNotifierItem where
// the desktop offers one, the X11 tray otherwise): shown exactly while
// something keeps the program running without windows (downloads, the local
// server, the "keep in the tray" settings). Its image is the label's symbol
// with the download percentage drawn over it, its tooltip names the
// percentage, and its menu is the tray menu's sections. Where the desktop
// shows no tray the icon stays hidden, and the first time the program keeps
// running without windows it says so in one notification instead.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QObject>

#include <Orvane/Views/tray/TrayMenuModel.hpp>

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace Orvane {
class AppState;
class ServerSwitch;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridges;
class FollowedBridges;

// Fills `menu` with the sections: a header per section, a separator before
// each but the first; `chosen` receives each chosen item. Returns the items'
// actions in order.
std::vector<QAction*> fillTrayMenu(QMenu& menu, const TrayMenu& model,
                                   const std::function<void(const TrayMenuItem&)>& chosen);
// Whether two menus differ in their texts only (same sections, headers and
// items with the same actions), so the shown one can be retitled in place.
bool sameTrayMenuShape(const TrayMenu& a, const TrayMenu& b);

// The tray image: the symbol in `ink`, with the percentage (when there is
// one) written over its lower half on a small plate.
QImage trayIconImage(const TrayLabel& label, int size, const QColor& ink);

class SystemTray final : public QObject {
  Q_OBJECT
 public:
  struct Shell {
    std::function<void()> openWindow;  // opens or raises the main window
    std::function<void()> quit;        // the program's quit sequence
  };
  static constexpr const char* noTrayIdentifier = "orvane.no-tray";
  static constexpr const char* noTrayBody =
      "Orvane keeps running in the background while a download or the API server runs. Open Orvane to stop it.";

  // `trayAvailable` is asked on each refresh; none: the desktop's answer. The
  // server switch tells whether the program stays without windows and stops
  // the API server.
  SystemTray(Orvane::AppState& state, Orvane::ServerSwitch& server, Shell shell,
             std::function<bool()> trayAvailable = nullptr, QObject* parent = nullptr);
  ~SystemTray() override;

  bool isShown() const;
  QSystemTrayIcon& icon() { return *icon_; }
  QMenu& menu() { return *menu_; }
  const TrayLabel& label() const { return label_; }

  // The program just went on without windows: without a tray, the first
  // time, the one notification that it still runs.
  void keptRunningWithoutWindows();

 private:
  void refresh();
  void follow();
  void choose(const TrayMenuItem& item);

  Orvane::AppState& state_;
  Orvane::ServerSwitch& server_;
  Shell shell_;
  std::function<bool()> trayAvailable_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::optional<TrayMenu> shownMenu_;
  std::vector<QAction*> itemActions_;
  std::optional<bool> wanted_;
  std::optional<TrayLabel> shownLabel_;
  TrayLabel label_;
  bool toldNoTray_ = false;
  std::unique_ptr<FollowedBridges> others_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
