// The explainer shown before the first coding session: its go-on button's
// title (choose a folder first while there is no project), and its two
// answers, both of which mark it seen.
#pragma once

#include <Orvane/Views/agent/AgentFaceModel.hpp>

namespace OrvaneViews {

class AgentExplainerModel final : public OrvaneViews::AgentFaceModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
 public:
  AgentExplainerModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);

  Q_INVOKABLE void notNow();
  // Marks it seen, closes it and starts coding (or asks for a folder).
  Q_INVOKABLE void goOn();

 private:
  QVariantMap read() const override;
};

}  // namespace OrvaneViews
