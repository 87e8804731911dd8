// The screens of the first-run flow, rendered with fixture data of their own.
#pragma once

#include <filesystem>
#include <functional>

class QQmlEngine;
class QQuickWindow;

namespace onboardingscreens {

using Grab = std::function<bool(QQuickWindow&, const std::filesystem::path&)>;

// Renders each step light and dark into `output`; returns the failures.
int onboardingScreens(QQmlEngine& engine, const std::filesystem::path& home, const std::filesystem::path& output,
                      const Grab& grab);

}  // namespace onboardingscreens
