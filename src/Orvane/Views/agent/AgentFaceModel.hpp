// The common ground of the view models around the active coding session
// (folder bar, hooks, checkpoints, plan history, explainer, tool call rows):
// they follow the root state's active agent controller, re-read what they
// show after every observed change of the root state, its settings or that
// controller, and publish it as one map (`face`) with one change signal.
#pragma once

#include <memory>

#include <QObject>
#include <QVariantMap>

namespace Orvane {
class AppState;
class AgentController;
}  // namespace Orvane

namespace OrvaneViews {

class StateBridge;

class AgentFaceModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap face READ face NOTIFY changed)
 public:
  ~AgentFaceModel() override;
  const QVariantMap& face() const { return face_; }
  // Re-reads everything now, recording what the root state's part read.
  void refresh();

 Q_SIGNALS:
  void changed();

 protected:
  AgentFaceModel(Orvane::AppState& state, QObject* parent);
  // Starts following; called by the subclass once it is built.
  void start();
  virtual QVariantMap read() const = 0;
  Orvane::AppState& state_;
  std::shared_ptr<Orvane::AgentController> agent_;

 private:
  void follow();
  void publish();
  QVariantMap face_;
  std::unique_ptr<StateBridge> stateBridge_;
  std::unique_ptr<StateBridge> settingsBridge_;
  std::unique_ptr<StateBridge> agentBridge_;
};

}  // namespace OrvaneViews
