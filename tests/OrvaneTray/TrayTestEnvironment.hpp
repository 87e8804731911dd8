// What the tray tests run in: one widgets application for the whole program
// on a private X server (Xvfb), with a private session bus on which a
// stand-in StatusNotifierWatcher answers, so the desktop offers a tray. Both
// are started by their PIDs and ended by them.
#pragma once

#include <string>

namespace TrayTest {

// Empty when the tray is offered; else why not (no Xvfb, no bus).
const std::string& trayUnavailableReason();
// The tray items that registered with the stand-in watcher.
int registeredTrayItems();

}  // namespace TrayTest
