/*
 * Turns a time point into the text the agent sheets show: local date, a comma, then the short
 * time, both in the user's default locale, at millisecond precision.
 */
#include <Orvane/Views/agent/AgentDates.hpp>

#include <QDateTime>
#include <QLocale>

namespace OrvaneViews {

QString agentSheetDateText(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  const auto local = QDateTime::fromMSecsSinceEpoch(ms).toLocalTime();
  const QLocale locale;
  return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(", ") +
         locale.toString(local.time(), QLocale::ShortFormat);
}

}  // namespace OrvaneViews
