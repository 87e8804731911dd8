/*
 * Keeps at most one of the two sheet models alive and signals QML whenever that changes. Opening
 * drops whatever shows, makes a fresh child model and joins its closed signal to the matching
 * closing method. Closing drops the model, announces the change and only then clears the request
 * flag in the root state.
 */
#include <Orvane/Views/agentsettings/SkillSheets.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/agentsettings/CreateSkillSheetModel.hpp>
#include <Orvane/Views/agentsettings/InstallSkillSheetModel.hpp>

namespace OrvaneViews {

SkillSheets::SkillSheets(Orvane::AppState& state, Orvane::ChatFlow& chat, AgentKit::SkillInstaller::Hosts hosts,
                         QObject* parent)
    : QObject(parent), state_(state), chat_(chat), hosts_(std::move(hosts)) {}

SkillSheets::~SkillSheets() = default;

CreateSkillSheetModel* SkillSheets::createSheet() const { return create_.data(); }
InstallSkillSheetModel* SkillSheets::installSheet() const { return install_.data(); }

void SkillSheets::dropSheets() {
  if (create_) create_->deleteLater();
  if (install_) install_->deleteLater();
  create_.clear();
  install_.clear();
}

void SkillSheets::openCreateSheet() {
  dropSheets();
  create_ = new CreateSkillSheetModel(state_, chat_, this);
  connect(create_.data(), &CreateSkillSheetModel::closed, this, &SkillSheets::createSheetClosed);
  Q_EMIT sheetsChanged();
}

void SkillSheets::openInstallSheet() {
  dropSheets();
  install_ = new InstallSkillSheetModel(state_, hosts_, this);
  connect(install_.data(), &InstallSkillSheetModel::closed, this, &SkillSheets::installSheetClosed);
  Q_EMIT sheetsChanged();
}

// A sheet the main window showed for the root state's request answers it.
void SkillSheets::createSheetClosed() {
  // A second report of the same closing finds a null pointer and ends here.
  if (!create_) return;
  // This can run inside the sheet's own closed signal, so deletion waits for the event loop;
  // clearing the pointer makes the getter return null at once.
  create_->deleteLater();
  create_.clear();
  Q_EMIT sheetsChanged();
  state_.agents.showCreateSkillSheet.set(false);
}

void SkillSheets::installSheetClosed() {
  if (!install_) return;
  install_->deleteLater();
  install_.clear();
  Q_EMIT sheetsChanged();
  state_.agents.showInstallSkillSheet.set(false);
}

}  // namespace OrvaneViews

#include "moc_SkillSheets.cpp"
