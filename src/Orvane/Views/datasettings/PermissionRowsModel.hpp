// The rows of a list of privacy permissions: each with its symbol, title and
// use, its status from the root state's permissions and the button that asks
// for it ("Allow") or opens the settings ("Open Settings"). The statuses are
// read again when the rows are shown and whenever the application becomes
// active again.
#pragma once

#include <functional>
#include <memory>
#include <unordered_set>
#include <vector>

#include <OrvaneCore/desktop/AppPermission.hpp>
#include <conc/TaskHandle.hpp>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

namespace Orvane {
class AppState;
class SystemPermissions;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridges;

class PermissionRowsModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // Maps of title, explanation, symbol, status (its text), granted, button
  // ("Allow", "Open Settings" or ""), note (why a pressed "Allow" changed
  // nothing, or "") and accessibleName.
  Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
  Q_PROPERTY(bool allGranted READ allGranted NOTIFY changed)
 public:
  using List = std::function<std::vector<OrvaneCore::AppPermission>()>;
  PermissionRowsModel(Orvane::AppState& state, List permissions, QObject* parent = nullptr);
  ~PermissionRowsModel() override;

  QVariantList rows() const { return rows_; }
  bool allGranted() const { return allGranted_; }

  // Reads every listed status again.
  Q_INVOKABLE void refresh();
  // The button of a row.
  Q_INVOKABLE void press(int row);

 Q_SIGNALS:
  void changed();

 private:
  void redraw();

  Orvane::AppState& state_;
  std::shared_ptr<Orvane::SystemPermissions> permissions_;
  List list_;
  std::vector<OrvaneCore::AppPermission> shown_;
  // Rows whose button was pressed in this model's life.
  std::unordered_set<OrvaneCore::AppPermission> unanswered_;
  QVariantList rows_;
  bool allGranted_ = true;
  std::vector<conc::TaskHandle<void>> tasks_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
