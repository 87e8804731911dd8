// The settings window's data pages (privacy, and the pages that follow it),
// made once with the window and handed to QML as one object.
#pragma once

#include <functional>
#include <memory>

#include <QObject>

namespace Orvane {
class AppState;
}

namespace OrvaneViews {

class PrivacySettingsModel;

class DataSettingsPages final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* privacy READ privacy CONSTANT)

 public:
  // What the pages do through other parts of the application; empty members
  // use the root state's own operations.
  struct Seams {
    std::function<void()> exportDiagnostics;
  };

  DataSettingsPages(Orvane::AppState& state, Seams seams, QObject* parent = nullptr);
  ~DataSettingsPages() override;

  QObject* privacy() const;

 private:
  std::unique_ptr<PrivacySettingsModel> privacy_;
};

}  // namespace OrvaneViews
