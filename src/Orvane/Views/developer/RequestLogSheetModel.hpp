// The request log sheet of the developer page: the server's recent requests
// newest first, the usage of today, the last 7 and the last 30 days with
// today's busiest models, and the two Clear buttons. It reads the server's
// owner only while it is shown, and follows it while it records requests.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantMap>

#include <APIServerKit/core/UsageHistory.hpp>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class StateBridge;

class RequestLogSheetModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // True while the sheet is presented.
  Q_PROPERTY(bool shown READ shown NOTIFY changed)
  // What the sheet draws (empty while it is not shown).
  Q_PROPERTY(QVariantMap view READ view NOTIFY changed)

 public:
  struct Seams {
    // The wall-clock time the usage periods count back from.
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
    // The calendar of the usage days and the zone of the times shown.
    APIServerKit::UsageCalendar calendar = APIServerKit::UsageCalendar::current();
  };

  explicit RequestLogSheetModel(Orvane::AppState& state, QObject* parent = nullptr);
  RequestLogSheetModel(Orvane::AppState& state, Seams seams, QObject* parent = nullptr);
  ~RequestLogSheetModel() override;

  bool shown() const { return shown_; }
  QVariantMap view() const { return view_; }

  // Presents the sheet, built afresh from the server's owner.
  Q_INVOKABLE void open();
  // "Done", Return or Escape: the sheet closes; nothing else changes.
  Q_INVOKABLE void done();
  // Empties the usage history and writes the empty file; the log stays.
  Q_INVOKABLE void clearUsage();
  // Empties the request log; the usage stays.
  Q_INVOKABLE void clearLog();
  // Reads everything again (the usage periods move with the date).
  Q_INVOKABLE void refresh();

 Q_SIGNALS:
  void changed();

 private:
  QVariantMap compute() const;
  void update();

  Orvane::AppState& state_;
  Seams seams_;
  bool shown_ = false;
  QVariantMap view_;
  std::unique_ptr<StateBridge> serverBridge_;
  std::unique_ptr<StateBridge> stateBridge_;
};

}  // namespace OrvaneViews
