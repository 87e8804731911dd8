// Watches the network while the local server listens on every interface, so
// that the shell can tell the user when the addresses others reach it by
// change. Only the switch is here; what a change does belongs to the shell.
#pragma once

namespace Orvane {

class NetworkChangeWatcher {
 public:
  // Active: a path monitor runs; inactive: it is cancelled and forgotten.
  void setActive(bool active) { active_ = active; }
  bool isActive() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace Orvane
