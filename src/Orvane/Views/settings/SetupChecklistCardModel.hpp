// The setup checklist card at the foot of the thread sidebar: whether it is
// shown in the current mode, its folding, the "N left" chip, one row per step
// of the mode (done rows ticked, struck through and disabled), hiding it for
// good, and each step's action.
#pragma once

#include <QtQml/qqmlregistration.h>

#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class ChatFlow;
}

namespace OrvaneViews {

class SetupChecklistCardModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  // A step's action goes to the chat flow.
  SetupChecklistCardModel(Orvane::AppState& state, Orvane::ChatFlow& chat, QObject* parent = nullptr);

  Q_INVOKABLE void toggleExpanded();
  // Hides the card (stored); the Chat settings can bring it back.
  Q_INVOKABLE void hide();
  // A step's raw value ("loadModel" ...); a done step does nothing.
  Q_INVOKABLE void perform(const QString& item);

 protected:
  QVariantMap compute() override;

 private:
  Orvane::ChatFlow& chat_;
  bool expanded_ = true;
};

}  // namespace OrvaneViews
