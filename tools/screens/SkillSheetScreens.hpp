// The create-skill sheet (from the template, and drafting from a
// conversation) and the install-skill sheet (a refused address, and a skill
// fetched from a local server under review).
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace skillsheetscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Renders each screen light and dark into `output`; returns the failures.
int skillSheetScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                      const Grab& grab);

}  // namespace skillsheetscreens
