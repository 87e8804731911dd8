// A moment relative to now in the user's locale, with the language's named
// forms where it has them ("yesterday", "last week") and unit names in
// full otherwise ("5 minutes ago", "in 2 days").
#pragma once

#include <chrono>

#include <QString>

namespace OrvaneViews {

// Empty when the locale's formatter is not available.
QString localRelativeDate(std::chrono::system_clock::time_point when, std::chrono::system_clock::time_point now);

}  // namespace OrvaneViews
