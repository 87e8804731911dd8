// Whether the root state was given everything it calls once the program is
// up: the long-lived services of the launch and the ports the application
// shell sets (dialogs, panels, windows, the desktop). A missing one makes a
// feature do nothing without a word, so the program checks after start-up
// and logs what is missing.
#pragma once

#include <string>
#include <vector>

namespace Orvane {

class AppState;

// The names of what is missing, in a fixed order; empty when nothing is.
// The engine manager counts only when an engine build was found (without
// one the launch shows that instead).
std::vector<std::string> missingWiring(const AppState& state);

// The log line of the check: what is missing, or that nothing is.
std::string wiringReport(const std::vector<std::string>& missing);

}  // namespace Orvane
