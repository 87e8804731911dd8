/*
 * Turns the developer sections' settings into one map for QML and carries edits back into them.
 * Reading goes through compute(), which gathers the stored settings, the model library and the
 * DeveloperSections object; writing goes through the setters, which hand their value to
 * DeveloperSections. The half-typed alias and origin live there as plain fields, so the setters
 * that touch them end with refresh() to publish the result. Without a server no DeveloperSections
 * is made: the map then just says it is unavailable, and the setters change nothing.
 */
#include <Orvane/Views/developer/DeveloperSectionsModel.hpp>

#include <QVariantList>

#include <OrvaneCore/ids/OrvaneModelID.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/server/ServerSwitch.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/qt/StateBridge.hpp>
#include <Orvane/developer/DeveloperSections.hpp>

namespace OrvaneViews {

using Orvane::DeveloperSections;

DeveloperSectionsModel::DeveloperSectionsModel(Orvane::AppState& state, Orvane::ServerSwitch& serverSwitch,
                                               QObject* parent)
    : SettingsPageModel(state, parent), serverSwitch_(serverSwitch) {
  if (const auto& server = state_.server()) {
    // The callback captures this object, which also owns sections_, so it cannot outlive the
    // switch reference it uses.
    sections_ =
        std::make_unique<DeveloperSections>(state_.settings(), *server, [this] { serverSwitch_.settingsChanged(); });
    // The first computation lets this bridge record the key list it reads;
    // the refresh then publishes the new map.
    serverBridge_ = std::make_unique<StateBridge>(server->registrar(), [this] {
      compute();
      refresh();
    });
  }
  startWatching();
  // This first run lets the bridge record what compute() reads from the server. The bridge exists
  // only when there is a server, hence the check.
  if (serverBridge_) serverBridge_->refresh();
}

// Defined here because the header merely forward-declares DeveloperSections, and unique_ptr needs
// the complete type to delete it.
DeveloperSectionsModel::~DeveloperSectionsModel() = default;

QVariantMap DeveloperSectionsModel::compute() {
  // This map has no other key, so a reader must look at "available" before relying on the rest.
  if (!sections_) return {{"available", false}};
  auto& settings = state_.settings();

  QVariantList idleLabels;
  for (const auto minutes : DeveloperSections::idleUnloadChoices())
    idleLabels.append(qtText(DeveloperSections::idleUnloadLabel(minutes)));
  QVariantList slotLabels;
  for (const auto slots : DeveloperSections::parallelSlotChoices()) slotLabels.append(QString::number(slots));

  QVariantList aliases;
  // The row shows the model's display name but keeps the alias itself unchanged, since
  // removeAlias() takes that name back.
  for (const auto& [name, model] : sections_->aliases()) {
    aliases.append(QVariantMap{{"name", qtText(name)},
                               {"model", qtText(state_.modelDisplayName(OrvaneCore::OrvaneModelID(model)))}});
  }
  QVariantList aliasModels{QStringLiteral("Choose a model")};
  // 0 selects the placeholder row when no model is chosen. -1 means a chosen model is still to be
  // found, and it stays -1 if the library no longer lists that model.
  int aliasModelIndex = sections_->newAliasModel.empty() ? 0 : -1;
  const auto& library = state_.models.libraryModels();
  for (std::size_t i = 0; i < library.size(); ++i) {
    aliasModels.append(qtText(library[i].displayName));
    // The placeholder takes row 0, so library[2] becomes row 3. The test for a negative index
    // keeps the first match.
    if (aliasModelIndex < 0 && library[i].id == sections_->newAliasModel) aliasModelIndex = static_cast<int>(i) + 1;
  }

  QVariantList origins;
  for (const auto& origin : settings.apiServerCORSOrigins()) origins.append(qtText(origin));

  QVariantList elevated;
  for (const auto& row : sections_->elevatedKeyRows()) {
    // The id travels with the row because setMayRaiseShellMode() needs it to name the key.
    elevated.append(QVariantMap{{"id", qtText(row.keyID)}, {"label", qtText(row.label)}, {"on", row.on}});
  }

  return {
      {"available", true},
      {"autoLoad", settings.apiServerAutoLoad()},
      {"idleUnloadLabels", idleLabels},
      {"idleUnloadIndex",
       DeveloperSections::choiceIndex(DeveloperSections::idleUnloadChoices(), settings.apiServerIdleUnloadMinutes())},
      {"parallelLabels", slotLabels},
      {"parallelIndex",
       DeveloperSections::choiceIndex(DeveloperSections::parallelSlotChoices(), settings.apiServerParallelSlots())},
      {"aliases", aliases},
      {"aliasModels", aliasModels},
      {"newAliasName", qtText(sections_->newAliasName)},
      {"newAliasModelIndex", aliasModelIndex},
      {"canAddAlias", sections_->canAddAlias()},
      {"origins", origins},
      {"newOrigin", qtText(sections_->newOrigin)},
      {"canAddOrigin", sections_->canAddOrigin()},
      {"agentAPI", settings.headlessAgentEnabled()},
      {"elevatedKeys", elevated},
  };
}

void DeveloperSectionsModel::setAutoLoad(bool on) {
  if (sections_) sections_->setAutoLoad(on);
}

void DeveloperSectionsModel::setIdleUnloadIndex(int index) {
  const auto& choices = DeveloperSections::idleUnloadChoices();
  // The range is checked while the index is still signed; a -1 cast to size_t would become a huge
  // number. With four choices, 0 to 3 pass and anything else is ignored.
  if (!sections_ || index < 0 || index >= static_cast<int>(choices.size())) return;
  sections_->setIdleUnloadMinutes(choices[static_cast<std::size_t>(index)]);
}

void DeveloperSectionsModel::setParallelSlotsIndex(int index) {
  const auto& choices = DeveloperSections::parallelSlotChoices();
  if (!sections_ || index < 0 || index >= static_cast<int>(choices.size())) return;
  sections_->setParallelSlots(choices[static_cast<std::size_t>(index)]);
}

void DeveloperSectionsModel::setNewAliasName(const QString& name) {
  if (!sections_) return;
  // This is a draft and adds nothing yet; the refresh recomputes "canAddAlias" for the new text.
  sections_->newAliasName = name.toStdString();
  refresh();
}

void DeveloperSectionsModel::setNewAliasModelIndex(int index) {
  if (!sections_) return;
  const auto& library = state_.models.libraryModels();
  // Undoes the shift made in compute(): row 3 picks library[2]. Row 0 or an index past the end
  // stores an empty id, which compute() shows as the placeholder again.
  sections_->newAliasModel =
      index >= 1 && index <= static_cast<int>(library.size()) ? library[static_cast<std::size_t>(index - 1)].id : "";
  refresh();
}

void DeveloperSectionsModel::addAlias() {
  if (sections_) sections_->addAlias();
  // Publishes the drafts and the alias list as addAlias() left them, whether or not it accepted
  // the entry.
  refresh();
}

void DeveloperSectionsModel::removeAlias(const QString& name) {
  if (sections_) sections_->removeAlias(name.toStdString());
}

void DeveloperSectionsModel::setNewOrigin(const QString& origin) {
  if (!sections_) return;
  sections_->newOrigin = origin.toStdString();
  refresh();
}

void DeveloperSectionsModel::addOrigin() {
  if (sections_) sections_->addOrigin();
  refresh();
}

void DeveloperSectionsModel::removeOrigin(const QString& origin) {
  // The text must be an origin as listed in the map's "origins", because it is handed on without
  // any change.
  if (sections_) sections_->removeOrigin(origin.toStdString());
}

void DeveloperSectionsModel::setAgentAPI(bool on) {
  if (sections_) sections_->setAgentAPI(on);
}

void DeveloperSectionsModel::setMayRaiseShellMode(const QString& keyID, bool on) {
  if (sections_) sections_->setMayRaiseShellMode(keyID.toStdString(), on);
}

}  // namespace OrvaneViews

#include "moc_DeveloperSectionsModel.cpp"
