// The chat page: the daily tip switch and the sidebar's setup list switch,
// with how many of the mode's steps are left.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace OrvaneViews {

class ChatSettingsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  explicit ChatSettingsModel(Orvane::AppState& state, QObject* parent = nullptr);

  Q_INVOKABLE void setDiscoveryCards(bool on);
  // Shows or hides the sidebar's card; the done steps stay.
  Q_INVOKABLE void setShowSetupList(bool on);

 protected:
  QVariantMap compute() override;
};

}  // namespace OrvaneViews
