// Which skill sheet shows: the create-skill or the install-skill sheet, each
// made fresh when it opens and dropped when it closes by any means. The
// skills page opens them with a plain call.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>

#include <AgentKit/skills/SkillInstaller.hpp>

namespace Orvane {
class AppState;
class ChatFlow;
}  // namespace Orvane

namespace OrvaneViews {

class CreateSkillSheetModel;
class InstallSkillSheetModel;

class SkillSheets final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")
  Q_MOC_INCLUDE("Orvane/Views/agentsettings/CreateSkillSheetModel.hpp")
  Q_MOC_INCLUDE("Orvane/Views/agentsettings/InstallSkillSheetModel.hpp")
  // The models of the sheets while they show, else null: children of this
  // object, never owned by QML.
  Q_PROPERTY(OrvaneViews::CreateSkillSheetModel* createSheet READ createSheet NOTIFY sheetsChanged)
  Q_PROPERTY(OrvaneViews::InstallSkillSheetModel* installSheet READ installSheet NOTIFY sheetsChanged)

 public:
  // The create sheet drafts through the chat flow.
  SkillSheets(Orvane::AppState& state, Orvane::ChatFlow& chat, AgentKit::SkillInstaller::Hosts hosts = {},
              QObject* parent = nullptr);
  ~SkillSheets() override;

  CreateSkillSheetModel* createSheet() const;
  InstallSkillSheetModel* installSheet() const;

  // Each in place of any skill sheet that shows.
  Q_INVOKABLE void openCreateSheet();
  Q_INVOKABLE void openInstallSheet();
  // The sheets report being closed (Escape included); this also answers the
  // root state's request to show the sheet, if there was one.
  Q_INVOKABLE void createSheetClosed();
  Q_INVOKABLE void installSheetClosed();

 Q_SIGNALS:
  void sheetsChanged();

 private:
  void dropSheets();

  Orvane::AppState& state_;
  Orvane::ChatFlow& chat_;
  AgentKit::SkillInstaller::Hosts hosts_;
  QPointer<CreateSkillSheetModel> create_;
  QPointer<InstallSkillSheetModel> install_;
};

}  // namespace OrvaneViews
