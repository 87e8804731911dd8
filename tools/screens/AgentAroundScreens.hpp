// The screens around the agent, rendered by orvane-screens: opened tool call
// rows, the folder bar with its warnings and the hooks request, the
// checkpoint sheet's rewind confirmation with conflicts, the plan history
// comparing two versions and the hooks sheet.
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

int renderAgentAroundScreens(QQmlEngine& engine, Orvane::AppState& state, conc::Executor& main,
                             const std::filesystem::path& home, const std::filesystem::path& output,
                             const std::function<bool(QQuickWindow&, const std::filesystem::path&)>& grab);

}  // namespace OrvaneScreens
