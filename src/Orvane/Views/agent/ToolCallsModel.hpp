// The tool call rows of the shown chat: for every stored reply with tool
// calls, one row per call (in the reply's order) from the call, the active
// session's live entry for its id and the chat's first tool result for it.
// QML reads face.rows[messageID][i]; the rows are worked out again after
// every change of the messages or of the session's calls.
#pragma once

#include <Orvane/Views/agent/AgentFaceModel.hpp>

namespace OrvaneViews {

struct ToolCallRowFace;

class ToolCallsModel final : public OrvaneViews::AgentFaceModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
 public:
  ToolCallsModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);
  static QVariantMap rowMap(const ToolCallRowFace& row);

 private:
  QVariantMap read() const override;
};

}  // namespace OrvaneViews
