// The desktop services of one launch: the global Quick Ask shortcut, the
// Quick Ask panel and the stand-ins for the Mac's Services entry. The
// application delegate makes exactly one when the first main window is shown
// and the root state keeps it in `desktop`. The services themselves arrive
// with the Quick Ask panel; until then the object records the launch's
// integration and the root state it serves.
#pragma once

#include <memory>

namespace Orvane {

class AppState;

class DesktopIntegration {
 public:
  explicit DesktopIntegration(std::weak_ptr<AppState> state);

  std::shared_ptr<AppState> state() const { return state_.lock(); }

 private:
  std::weak_ptr<AppState> state_;
};

}  // namespace Orvane
