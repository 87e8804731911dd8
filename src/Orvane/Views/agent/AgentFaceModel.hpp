// The common ground of the view models around the active coding session
// (folder bar, hooks, checkpoints, plan history, explainer, tool call rows):
// they follow the root state's active agent controller, re-read what they
// show after every observed change of the root state, its settings or that
// controller, and publish it as one map (`face`) with one change signal.
#pragma once

#include <memory>

#include <QObject>
#include <QVariantMap>

#include <Orvane/Views/agent/ActiveAgentFollower.hpp>

namespace OrvaneViews {

class AgentFaceModel : public QObject {
  Q_OBJECT
  Q_PROPERTY(QVariantMap face READ face NOTIFY changed)
  // First, so that agent_ below can refer to what it follows.
  ActiveAgentFollower follower_;

 public:
  ~AgentFaceModel() override;
  const QVariantMap& face() const { return face_; }
  // Re-reads everything now, recording what the root state's part read.
  void refresh() { follower_.retrack(); }

 Q_SIGNALS:
  void changed();

 protected:
  AgentFaceModel(Orvane::AppState& state, QObject* parent);
  // Starts following; called by the subclass once it is built.
  void start() { follower_.start(); }
  virtual QVariantMap read() const = 0;
  Orvane::AppState& state_;
  const std::shared_ptr<Orvane::AgentController>& agent_;

 private:
  void publish();
  QVariantMap face_;
};

}  // namespace OrvaneViews
