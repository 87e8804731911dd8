// The Quick Ask panel before a question, with a selection, loading a model,
// answering and failed, and the page of a model the catalogue lacks.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace quickaskscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Light and dark, into `output`; returns the failures.
int quickAskScreens(QQmlEngine& engine, const std::filesystem::path& output, const Grab& grab);

}  // namespace quickaskscreens
