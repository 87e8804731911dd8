// The view models around the active coding session that the chat screen's
// composer and sheets use, built together over one root state.
#pragma once

#include <QObject>

#include <Orvane/Views/agent/AgentFolderBarModel.hpp>
#include <Orvane/Views/agent/ProjectHooksModel.hpp>

namespace OrvaneViews {

class AgentViewsModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(OrvaneViews::AgentFolderBarModel* folderBar READ folderBar CONSTANT)
  Q_PROPERTY(OrvaneViews::ProjectHooksModel* projectHooks READ projectHooks CONSTANT)
 public:
  explicit AgentViewsModel(Orvane::AppState& state, QObject* parent = nullptr)
      : QObject(parent), folderBar_(state), projectHooks_(state) {}

  AgentFolderBarModel* folderBar() { return &folderBar_; }
  ProjectHooksModel* projectHooks() { return &projectHooks_; }

 private:
  AgentFolderBarModel folderBar_;
  ProjectHooksModel projectHooks_;
};

}  // namespace OrvaneViews
