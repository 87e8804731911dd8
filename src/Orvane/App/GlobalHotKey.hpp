// The global Quick Ask shortcut. On X11 the key is grabbed on the root window
// through a connection of its own to the X server named by DISPLAY (so it
// works whichever Qt platform the windows use), once for each combination of
// the NumLock and CapsLock locks, and presses arrive through a socket
// notifier on that connection. Wayland lets no application grab a key for
// the whole desktop: there nothing is registered and the problem says how to
// add the shortcut in the desktop's own settings.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <OrvaneCore/desktop/HotKey.hpp>

class QSocketNotifier;

namespace OrvaneApp {

class GlobalHotKey {
 public:
  static constexpr std::string_view waylandProblem =
      "This desktop doesn't let apps set a global shortcut. Add a shortcut in your desktop's keyboard settings that "
      "runs \u201corvane --quick-ask\u201d.";

  GlobalHotKey();
  ~GlobalHotKey();
  GlobalHotKey(const GlobalHotKey&) = delete;
  GlobalHotKey& operator=(const GlobalHotKey&) = delete;

  // Registers the shortcut in place of the current one: nothing on success,
  // else the text to show.
  std::optional<std::string> registerKey(const OrvaneCore::HotKey& key);
  void unregisterKey();
  bool isRegistered() const { return !grabbed_.empty(); }

  // Called on the GUI thread for each press of the registered shortcut.
  std::function<void()> onPress;

  // The shortcut as this desktop writes it ("Alt+Space").
  static std::string displayText(const OrvaneCore::HotKey& key);

 private:
  struct Connection;
  void readEvents();

  std::unique_ptr<Connection> connection_;
  std::unique_ptr<QSocketNotifier> notifier_;
  // The key code and modifier masks of each grab in place.
  std::uint8_t keyCode_ = 0;
  std::uint16_t modifiers_ = 0;
  std::vector<std::uint16_t> grabbed_;
};

}  // namespace OrvaneApp
