// The view models around the active coding session that the chat screen's
// composer and sheets use, built together over one root state.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <Orvane/Views/agent/AgentExplainerModel.hpp>
#include <Orvane/Views/agent/AgentFolderBarModel.hpp>
#include <Orvane/Views/agent/CheckpointListModel.hpp>
#include <Orvane/Views/agent/PlanHistoryModel.hpp>
#include <Orvane/Views/agent/ProjectHooksModel.hpp>

namespace OrvaneViews {

class AgentViewsModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  // Members of this model; QML reads them through properties and never owns them.
  Q_PROPERTY(OrvaneViews::AgentFolderBarModel* folderBar READ folderBar CONSTANT)
  Q_PROPERTY(OrvaneViews::ProjectHooksModel* projectHooks READ projectHooks CONSTANT)
  Q_PROPERTY(OrvaneViews::CheckpointListModel* checkpoints READ checkpoints CONSTANT)
  Q_PROPERTY(OrvaneViews::PlanHistoryModel* planHistory READ planHistory CONSTANT)
  Q_PROPERTY(OrvaneViews::AgentExplainerModel* explainer READ explainer CONSTANT)
 public:
  AgentViewsModel(Orvane::AppState& state, Orvane::AgentFlow& agentFlow, QObject* parent = nullptr)
      : QObject(parent),
        folderBar_(state, agentFlow),
        projectHooks_(state, agentFlow),
        checkpoints_(state, agentFlow),
        planHistory_(state, agentFlow),
        explainer_(state, agentFlow) {}

  AgentFolderBarModel* folderBar() { return &folderBar_; }
  ProjectHooksModel* projectHooks() { return &projectHooks_; }
  CheckpointListModel* checkpoints() { return &checkpoints_; }
  PlanHistoryModel* planHistory() { return &planHistory_; }
  AgentExplainerModel* explainer() { return &explainer_; }

 private:
  AgentFolderBarModel folderBar_;
  ProjectHooksModel projectHooks_;
  CheckpointListModel checkpoints_;
  PlanHistoryModel planHistory_;
  AgentExplainerModel explainer_;
};

}  // namespace OrvaneViews
