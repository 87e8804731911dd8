// The settings window's memory page over a memory store of its own: the
// list with pinned, extracted and scoped memories and the usage counts, and
// the same page with one memory's editor open.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace memorysettingsscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Light and dark into `output`; returns the failures.
int memorySettingsScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                          const Grab& grab);

}  // namespace memorysettingsscreens
