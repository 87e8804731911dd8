// Follows the root state's pending load for the window that shows the load
// sheet: a new LoadSheetModel for every pending load (so a sheet opened again
// starts from the new load's options), none while no load is pending.
#pragma once

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

#include <Orvane/state/PendingModelLoad.hpp>

namespace Orvane {
class AppState;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

class LoadSheetModel;
class StateBridge;

class LoadSheetPresenter final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_MOC_INCLUDE("Orvane/Views/models/LoadSheetModel.hpp")
  // The sheet's model while a load is pending, else null; a child of this
  // presenter, never owned by QML.
  Q_PROPERTY(OrvaneViews::LoadSheetModel* sheet READ sheet NOTIFY sheetChanged)

 public:
  LoadSheetPresenter(Orvane::AppState& state, Orvane::LoadRoad& loading, QObject* parent = nullptr);
  ~LoadSheetPresenter() override;

  LoadSheetModel* sheet() const;

 Q_SIGNALS:
  void sheetChanged();

 private:
  void refresh();

  Orvane::AppState& state_;
  Orvane::LoadRoad& loading_;
  std::optional<Orvane::PendingModelLoad> shown_;
  QPointer<LoadSheetModel> sheet_;
  std::unique_ptr<StateBridge> bridge_;
};

}  // namespace OrvaneViews
