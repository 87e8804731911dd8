// How the agent sheets write a moment: the user's locale with the date
// abbreviated ("Dec 19, 2026") and the time short, in the local time zone.
#pragma once

#include <chrono>

#include <QString>

namespace OrvaneViews {

QString agentSheetDateText(std::chrono::system_clock::time_point at);

}  // namespace OrvaneViews
