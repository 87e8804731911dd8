/*
 * Runs the model imports of an onboarding step and publishes their progress as one property map.
 * The three entry points end in startImport, which marks the step busy and, when the import
 * reports back, stores the summary and refreshes. A shared showing number ties each callback to
 * the showing that started it, so appear() should run whenever the step is shown again.
 */
#include <Orvane/Views/onboarding/ImportModelsStepModel.hpp>

#include <CatalogKit/CatalogueStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/launch/Onboarding.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

ImportModelsStepModel::ImportModelsStepModel(Orvane::AppState& state, Orvane::LibraryFlow& library, QObject* parent)
    : SettingsPageModel(state, parent), library_(library) {
  // Called in the constructor's body, where library_ and the other members are ready and virtual
  // calls already reach this class's compute().
  startWatching();
}

// A running import finds its showing gone and reports nothing.
ImportModelsStepModel::~ImportModelsStepModel() { *showing_ = -1; }

// Raising the number cuts off callbacks of earlier showings, so busy can be cleared even while an
// older import still runs.
void ImportModelsStepModel::appear() {
  ++*showing_;
  importing_ = false;
  summary_.reset();
  refresh();
}

void ImportModelsStepModel::importFromLMStudio() {
  if (importing_ || !state_.library()) return;
  startImport(applicationImport(state_, ModelImportSource::lmStudio));
}

void ImportModelsStepModel::importFromOllama() {
  if (importing_ || !state_.library()) return;
  startImport(applicationImport(state_, ModelImportSource::ollama));
}

void ImportModelsStepModel::chooseImportFolder() {
  if (importing_ || !state_.library() || !state_.filePanel) return;
  Orvane::OpenPanelRequest request;
  request.title = "Import Models";
  request.message = "Choose a folder containing .gguf model files.";
  request.prompt = "Import";
  request.canChooseFiles = false;
  request.canChooseFolders = true;
  state_.filePanel->open(request,
                         [this, showing = showing_, shown = *showing_](std::vector<std::filesystem::path> chosen) {
                           if (*showing == shown && !chosen.empty()) importFolder(chosen.front());
                         });
}

void ImportModelsStepModel::importFolder(const std::filesystem::path& folder) {
  // Checked again because another import may have begun while the folder panel was open.
  if (importing_) return;
  startImport(OrvaneViews::folderImport(folder));
}

void ImportModelsStepModel::startImport(ModelImport import) {
  // The state must be owned by a shared_ptr, or shared_from_this() throws.
  const bool started = runModelImport(state_.shared_from_this(), library_, std::move(import),
                                      [this, showing = showing_, shown = *showing_](std::string summary) {
                                        if (*showing != shown) return;
                                        importing_ = false;
                                        summary_ = std::move(summary);
                                        refresh();
                                      });
  if (!started) return;
  // Set only once the import has started, so a refused start leaves the buttons usable. The
  // previous summary stays until the new one replaces it.
  importing_ = true;
  refresh();
}

void ImportModelsStepModel::continueToModels() {
  state_.chats.screen.set(Orvane::SidebarItem::models());
  Orvane::Onboarding::moveOnToStarters(state_);
}

QVariantMap ImportModelsStepModel::compute() {
  const auto& catalogue = state_.downloads.catalogue();
  return {
      {"importEnabled", !importing_ && state_.library() != nullptr},
      {"importing", importing_},
      {"summary", qtText(summary_.value_or(""))},
      {"offline", !catalogue.catalogue || Orvane::Onboarding::catalogueOffline(state_)},
  };
}

}  // namespace OrvaneViews

#include "moc_ImportModelsStepModel.cpp"
