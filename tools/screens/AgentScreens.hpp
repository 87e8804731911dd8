// The live agent section's screens, rendered by orvane-screens.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;
namespace conc {
class Executor;
}
namespace Orvane {
class AppState;
}

namespace OrvaneScreens {

// Renders each screen through `grab` into `output`; gives the failures.
int renderAgentScreens(QQmlEngine& engine, Orvane::AppState& state, conc::Executor& main,
                       const std::filesystem::path& home, const std::filesystem::path& output,
                       const std::function<bool(QQuickWindow&, const std::filesystem::path&)>& grab);

}  // namespace OrvaneScreens
