// Which agent sheet shows: the new-agent sheet, or the agent editor on one
// request. The skills and agents page opens them with a plain call; a start
// picked in the new-agent sheet closes it and opens the editor 0.3 s later.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

#include <conc/TaskHandle.hpp>

#include <Orvane/agent/AgentEditing.hpp>

namespace Orvane {
class AgentFlow;
class AppState;
class LibraryFlow;
}  // namespace Orvane

namespace OrvaneViews {

class AgentEditorModel;
class NewAgentSheetModel;

class AgentEditorSheets final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_MOC_INCLUDE("Orvane/Views/agents/AgentEditorModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/agents/NewAgentSheetModel.hpp")
  // The models of the sheets while they show, else null: children of this
  // object (made with it as parent), never owned by QML.
  Q_PROPERTY(OrvaneViews::AgentEditorModel* editor READ editor NOTIFY sheetsChanged)
  Q_PROPERTY(OrvaneViews::NewAgentSheetModel* newAgentSheet READ newAgentSheet NOTIFY sheetsChanged)

 public:
  static constexpr int handOverMilliseconds = 300;

  // How the sheets' models are made; by default over the root state and the
  // agent and library flows given here.
  struct Makers {
    std::function<AgentEditorModel*(Orvane::EditedAgent, QObject* parent)> editor;
    std::function<NewAgentSheetModel*(std::function<void(Orvane::EditedAgent)> choose, QObject* parent)> newAgent;
  };

  AgentEditorSheets(Orvane::AppState& state, Orvane::AgentFlow& agent, Orvane::LibraryFlow& library, Makers makers = {},
                    QObject* parent = nullptr);
  ~AgentEditorSheets() override;

  AgentEditorModel* editor() const;
  NewAgentSheetModel* newAgentSheet() const;

  // The editor on the request, in place of any sheet that shows.
  void openEditor(Orvane::EditedAgent edited);
  Q_INVOKABLE void openNewAgentSheet();
  // The sheets report being closed by any means (Escape included).
  Q_INVOKABLE void editorClosed();
  Q_INVOKABLE void newAgentSheetClosed();

 Q_SIGNALS:
  void sheetsChanged();

 private:
  void handOver(Orvane::EditedAgent edited);

  Orvane::AppState& state_;
  Makers makers_;
  QPointer<AgentEditorModel> editor_;
  QPointer<NewAgentSheetModel> newAgent_;
  std::optional<conc::TaskHandle<void>> pending_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneViews
