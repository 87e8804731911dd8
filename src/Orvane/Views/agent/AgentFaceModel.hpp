// The common ground of the view models around the active coding session
// (folder bar, hooks, checkpoints, plan history, explainer, tool call rows,
// the inspector): they follow the root state's active agent controller and
// publish what they show as one map (`face`).
//
// What a model shows is read in parts, each under its own record of the
// observed properties it read (of the root state, its settings and the
// active controller); an announced change re-reads only the parts that read
// that property. QML sees the face as an object with one property per key
// and one change signal each, so a binding re-runs only when its own key
// changed. A model with one part (`read`) spreads its map's keys into the
// face; a model with several names each part's key.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <Orvane/state/Observation.hpp>

class QQmlPropertyMap;

namespace Orvane {
class AgentController;
class AgentFlow;
class AppState;
}  // namespace Orvane

namespace OrvaneViews {

class AgentFaceModel : public QObject {
  Q_OBJECT
  // Known to QML as the base of the models, so that their `face` is; they
  // name it in full (OrvaneViews::AgentFaceModel), the one form in which the
  // QML type registration finds a base class of another header.
  QML_ANONYMOUS
  // A QQmlPropertyMap, which QML cannot name as a type.
  Q_PROPERTY(QObject* face READ faceObject CONSTANT)

 public:
  ~AgentFaceModel() override;
  // The whole face as it stands.
  const QVariantMap& face() const { return face_; }
  // The face for QML, owned by this model.
  QObject* faceObject() const;
  // Re-reads every part now (after a change that is not observed).
  void refresh();

 Q_SIGNALS:
  // After any key of the face changed.
  void changed();

 protected:
  // One part of the face. A layout part comes first: when what it read
  // changes, every other part is read again (it decides which of them show).
  struct Part {
    QString key;  // empty: the part's map spreads its keys into the face
    std::function<QVariant()> read;
    bool layout = false;
  };

  // The agent flow is the one the faces' actions call.
  AgentFaceModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent);
  // Starts following; called by the subclass once it is built.
  void start();
  // The parts, asked once by `start`; by default one part spreading `read`.
  virtual std::vector<Part> parts() const;
  virtual QVariantMap read() const { return {}; }
  // Re-reads one part now (after a change of the model's own state).
  void refresh(const QString& key);

  Orvane::AppState& state_;
  Orvane::AgentFlow& agentFlow_;
  const std::shared_ptr<Orvane::AgentController>& agent_;

 private:
  struct Reading {
    Part part;
    std::set<Orvane::ObservationTracking::Access> reads;
    QVariant value;
  };
  void announced(const Orvane::ObservationRegistrar* registrar, std::string_view property);
  void followAgent();
  void reread(std::vector<std::size_t> which);

  std::shared_ptr<Orvane::AgentController> agentHeld_;
  std::set<Orvane::ObservationTracking::Access> agentReads_;
  std::vector<Reading> readings_;
  Orvane::ObservationRegistrar::Token stateToken_;
  Orvane::ObservationRegistrar::Token settingsToken_;
  Orvane::ObservationRegistrar::Token agentToken_;
  bool reading_ = false;
  QVariantMap face_;
  QQmlPropertyMap* faceObject_;
};

}  // namespace OrvaneViews
