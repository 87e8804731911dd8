// The storage page over a real model library, with models of every origin
// and the summary of a folder import, the same page with an empty library,
// and the onboarding's import step after an import while offline.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace modelimportscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Light and dark into `output`; returns the failures.
int modelImportScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                       const Grab& grab);

}  // namespace modelimportscreens
