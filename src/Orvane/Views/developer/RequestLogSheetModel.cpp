/*
 * Feeds the request log sheet with a map of log rows, usage totals and model rows, and does so
 * only between open() and done(). While the sheet is open, two bridges, one on the server and one
 * on the app state, call update() when something they read has changed. update() recomputes the
 * map and emits changed() if it differs. Closing drops the bridges and the map, so a closed sheet
 * does no work.
 */
#include <Orvane/Views/developer/RequestLogSheetModel.hpp>

#include <QDateTime>
#include <QLocale>
#include <QTimeZone>
#include <QVariantList>

#include <OrvaneCore/ids/OrvaneModelID.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/Views/developer/RequestLogTexts.hpp>

namespace OrvaneViews {

namespace {

// The locale's time of day with seconds: its long time format without the
// time zone ("h:mm:ss AP" in American English, "HH:mm:ss" in German).
QString requestLogTimeFormat(const QLocale& locale) {
  const QString long_ = locale.timeFormat(QLocale::LongFormat);
  QString format;
  bool quoted = false;
  for (const QChar c : long_) {
    // Quoted parts of a Qt time format are literal text, so a "t" inside quotes is kept and one
    // outside is dropped. "HH:mm:ss t" becomes "HH:mm:ss " and the trim removes the space left
    // behind.
    if (c == u'\'') quoted = !quoted;
    if (!quoted && c == u't') continue;
    format += c;
  }
  return format.trimmed();
}

QString requestLogTimeText(std::chrono::system_clock::time_point date, const APIServerKit::UsageCalendar& calendar) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  const QTimeZone zone =
      calendar.zone == APIServerKit::UsageCalendar::Zone::utc ? QTimeZone::utc() : QTimeZone::systemTimeZone();
  const QLocale locale;
  // Formats the time of day without its date, so requests from different days can show the same
  // time.
  return locale.toString(QDateTime::fromMSecsSinceEpoch(ms, zone).time(), requestLogTimeFormat(locale));
}

}  // namespace

// Default seams mean the system clock and the current calendar; the other constructor lets a
// caller replace both.
RequestLogSheetModel::RequestLogSheetModel(Orvane::AppState& state, QObject* parent)
    : RequestLogSheetModel(state, Seams{}, parent) {}

RequestLogSheetModel::RequestLogSheetModel(Orvane::AppState& state, Seams seams, QObject* parent)
    : QObject(parent), state_(state), seams_(std::move(seams)) {}

RequestLogSheetModel::~RequestLogSheetModel() = default;

void RequestLogSheetModel::open() {
  // A second open() would rebuild the bridges for nothing.
  if (shown_) return;
  shown_ = true;
  // Each bridge runs the whole computation so that it records its own reads:
  // the server's log and usage, and the models that name the rows.
  if (const auto& server = state_.server())
    serverBridge_ = std::make_unique<StateBridge>(server->registrar(), [this] { update(); });
  stateBridge_ = std::make_unique<StateBridge>(state_.registrar(), [this] { update(); });
  refresh();
  // update() emits only when the map differs, so this makes sure the change of shown_ is announced
  // as well.
  Q_EMIT changed();
}

void RequestLogSheetModel::done() {
  if (!shown_) return;
  shown_ = false;
  // The bridges go before the map is cleared, so that no later change can fill the closed sheet's
  // map again.
  serverBridge_.reset();
  stateBridge_.reset();
  view_.clear();
  Q_EMIT changed();
}

void RequestLogSheetModel::clearUsage() {
  // No refresh is asked for here; following the change is left to the server bridge, which
  // recorded the usage it read.
  if (const auto& server = state_.server()) server->clearUsage();
}

void RequestLogSheetModel::clearLog() {
  if (const auto& server = state_.server()) server->clearLog();
}

void RequestLogSheetModel::refresh() {
  // Both pointers are null while the sheet is closed, which makes this a no-op then.
  if (serverBridge_) serverBridge_->refresh();
  if (stateBridge_) stateBridge_->refresh();
}

void RequestLogSheetModel::update() {
  auto next = compute();
  // Both bridges end up here, so one refresh() computes twice. The second, equal map stops at this
  // line and QML is not notified again.
  if (next == view_) return;
  view_ = std::move(next);
  Q_EMIT changed();
}

QVariantMap RequestLogSheetModel::compute() const {
  const auto& server = state_.server();
  if (!server) return {{"available", false}};
  const auto displayName = [this](const std::string& id) {
    return state_.modelDisplayName(OrvaneCore::OrvaneModelID(id));
  };
  const auto& log = server->requestLog();
  QVariantList rows;
  // Walks the log from its back, where the latest request is, to put that one on top.
  for (auto it = log.rbegin(); it != log.rend(); ++it) {
    rows.append(QVariantMap{
        {"id", qtText(it->id)},
        {"time", requestLogTimeText(it->date, seams_.calendar)},
        {"client", qtText(it->client)},
        {"request", qtText(it->method + " " + it->path)},
        {"model", it->modelID ? qtText(displayName(*it->modelID)) : QString()},
        {"status", QString::number(it->status)},
        {"failed", isFailedRequestStatus(it->status)},
        {"timeTaken", qtText(requestLatencyText(it->latency))},
    });
  }
  const auto& usage = server->usage();
  // Read once, so that the periods and the model rows count back from the same moment even around
  // midnight.
  const auto now = seams_.now();
  QVariantList periods;
  struct Period {
    const char* label;
    int days;
  };
  // The number is the count of days given to totals(), where 1 means today alone.
  for (const Period& period : {Period{"Today", 1}, Period{"Last 7 days", 7}, Period{"Last 30 days", 30}}) {
    periods.append(QVariantMap{{"label", QString::fromLatin1(period.label)},
                               {"value", qtText(usageSummaryText(usage.totals(period.days, now, seams_.calendar)))}});
  }
  QVariantList models;
  for (const auto& row : usageModelRows(usage, now, seams_.calendar, displayName)) {
    models.append(QVariantMap{{"key", qtText(row.key)}, {"label", qtText(row.label)}, {"value", qtText(row.value)}});
  }
  // The two Clear flags look at the stored days and log entries themselves, not at the texts built
  // above.
  return {
      {"available", true},
      {"rows", rows},
      {"periods", periods},
      {"modelRows", models},
      {"canClearUsage", !usage.days.empty()},
      {"canClearLog", !log.empty()},
  };
}

}  // namespace OrvaneViews

#include "moc_RequestLogSheetModel.cpp"
