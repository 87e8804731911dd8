// The inspector panel, rendered by orvane-screens with every card filled: in
// code mode (project, changes, files and the power cards) and in chat mode
// (memories, model, preset, prompt, this chat's settings, live, hardware).
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace conc {
class MainExecutor;
}

namespace OrvaneScreens {

// Runs the executor until nothing has arrived for 300 ms, so that work which
// comes back from other threads (file listings, store reads) ends before the
// objects it holds go.
void drainUntilQuiet(conc::MainExecutor& main);

// First lets the work that the earlier screens left on `outer` end.
int renderInspectorScreens(QQmlEngine& engine, conc::MainExecutor& outer, const std::filesystem::path& home,
                           const std::filesystem::path& output,
                           const std::function<bool(QQuickWindow&, const std::filesystem::path&)>& grab);

}  // namespace OrvaneScreens
