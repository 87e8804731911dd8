// The settings window on each of its own pages in both modes, and the
// sidebar's setup checklist card, rendered with a root state of their own.
#pragma once

#include <filesystem>
#include <functional>

class QObject;
class QQmlEngine;
class QQuickWindow;

namespace settingsscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// The settings window over `model` (a SettingsWindowModel), 920 points wide
// and `height` high, grabbed into `file`; false when it did not load or
// could not be grabbed.
bool grabSettingsWindow(QQmlEngine& engine, QObject& model, const std::filesystem::path& file, int height,
                        const Grab& grab);

// Light and dark into `output`; returns the failures.
int settingsScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                    const Grab& grab);

}  // namespace settingsscreens
