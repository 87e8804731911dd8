// The agent folder bar above the composer: the session's project folder and
// whether it still exists, how its changes are approved and the approve-all
// switch with its confirmation, warnings about the loaded model, and the
// buttons (and sheet flags) of the plan history and the checkpoints. It
// reads the active session and the root state and hands every decision back.
#pragma once

#include <Orvane/Views/agent/AgentFaceModel.hpp>

namespace OrvaneViews {

class AgentFolderBarModel final : public OrvaneViews::AgentFaceModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
 public:
  // Below this many tokens of context the bar warns.
  static constexpr std::int64_t smallContextTokens = 16'384;

  AgentFolderBarModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);

  Q_INVOKABLE void changeFolder();
  // The switch turned on asks for the confirmation; its approve button sets
  // the bar's scope, and turning the switch off clears the scope.
  Q_INVOKABLE void confirmApproveAll();
  Q_INVOKABLE void turnOffApproveAll();
  Q_INVOKABLE void setShowPlanHistory(bool shown);
  Q_INVOKABLE void setShowCheckpoints(bool shown);
  // Looks at the folder again (it may have come back or gone).
  Q_INVOKABLE void recheckFolder() { refresh(); }

 private:
  QVariantMap read() const override;
};

}  // namespace OrvaneViews
