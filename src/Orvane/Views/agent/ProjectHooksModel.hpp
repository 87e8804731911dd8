// The project hooks notice under the folder bar and its sheet: whether the
// session's project asks to run hooks of its own and how they were answered,
// the sheet's list of hooks and problems, and the answer, stored for the
// exact list the sheet showed. Nothing shows outside power mode.
#pragma once

#include <Orvane/Views/agent/AgentFaceModel.hpp>

namespace OrvaneViews {

class ProjectHooksModel final : public OrvaneViews::AgentFaceModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
 public:
  ProjectHooksModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);

  Q_INVOKABLE void review();
  // Stores the answer (for the list shown) and closes the sheet.
  Q_INVOKABLE void answer(bool allow);
  Q_INVOKABLE void setShowSheet(bool shown);

 private:
  QVariantMap read() const override;
};

}  // namespace OrvaneViews
