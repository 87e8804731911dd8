// What code mode shows while no session is selected: with no project yet the
// way to add a project folder or a managed documents project, else the way
// to start a session in the current project; and whenever the loaded model
// cannot run the coding agent, the reason with the way to a model that can.
#pragma once

#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <ChatKit/records/StoredProject.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
}

namespace OrvaneViews {

class StateBridges;
class FollowedBridges;

class CodeEmptyModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_PROPERTY(bool hasProjects READ hasProjects NOTIFY changed)
  Q_PROPERTY(QString eyebrow READ eyebrow CONSTANT)
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString detail READ detail NOTIFY changed)
  // Under the buttons of the state without projects.
  Q_PROPERTY(QString note READ note CONSTANT)
  // "" while the loaded model can run the coding agent.
  Q_PROPERTY(QString reason READ reason NOTIFY changed)
  Q_PROPERTY(QString reasonButton READ reasonButton NOTIFY changed)
 public:
  // The agent flow reads the project and the coding model and runs the buttons.
  CodeEmptyModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr);
  ~CodeEmptyModel() override;

  bool hasProjects() const { return project_.has_value(); }
  QString eyebrow() const { return QStringLiteral("Code"); }
  QString title() const { return title_; }
  QString detail() const { return detail_; }
  QString note() const;
  QString reason() const { return reason_; }
  QString reasonButton() const { return reasonButton_; }

  // "Add Project…": the folder panel, then a project and a session there.
  Q_INVOKABLE void addProject();
  // "New Document Project": a managed folder named "Documents" and a session.
  Q_INVOKABLE void newDocumentProject();
  // "New Session" in the project shown.
  Q_INVOKABLE void newSession();
  // The notice's button: the newest coding model (or the models screen)
  // with the on-device model loaded, else the models screen.
  Q_INVOKABLE void pressReasonButton();

 Q_SIGNALS:
  void changed();

 private:
  void follow();
  void refresh();

  Orvane::AppState& state_;
  Orvane::AgentFlow& agentFlow_;
  std::optional<ChatKit::StoredProject> project_;
  QString title_, detail_, reason_, reasonButton_;
  bool onDevice_ = false;
  std::unique_ptr<FollowedBridges> agentBridge_;
  std::unique_ptr<StateBridges> bridge_;
};

}  // namespace OrvaneViews
