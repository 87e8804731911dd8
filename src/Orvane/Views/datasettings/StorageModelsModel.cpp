/*
 * Backs the table of library models and the import card. compute() builds the page's map anew from
 * the state and four local fields: the selection, the pending removal, the importing flag and the
 * last summary. A method that changes one of them calls refresh(). Removal takes two steps, as
 * rowAction() or removeSelected() stores the model and confirmRemoval() or dismissRemoval()
 * settles it. The import sources meet in startImport(), which follows checks that no other import
 * is running.
 */
#include <Orvane/Views/datasettings/StorageModelsModel.hpp>

#include <chrono>

#include <AgentKit/agents/AgentModelProfile.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <StorageKit/ModelsRoot.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/desktop/FilePanel.hpp>
#include <Orvane/library/ModelRemoval.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/desktop/FolderRevealer.hpp>

namespace OrvaneViews {

namespace {

using StorageKit::LibrarySource;
using StorageKit::LocalModel;

QString modelLocationText(LibrarySource source) {
  switch (source) {
    case LibrarySource::download: return QStringLiteral("Models folder");
    case LibrarySource::importLMStudio: return QStringLiteral("LM Studio");
    case LibrarySource::importOllama: return QStringLiteral("Ollama");
    case LibrarySource::importFolder: return QStringLiteral("Imported");
  }
  // The switch has no default, so a compiler with switch warnings on can point out a new source
  // that lacks a text here. Such a value gives an empty location.
  return {};
}

// Models the folder owns are deleted with their files; others leave the library only.
QString removalTitle(const LocalModel& model, const StorageKit::ModelsRoot& root) {
  return root.owns(model) ? QStringLiteral("Delete\u2026") : QStringLiteral("Remove\u2026");
}

QVariantMap removalMap(const LocalModel& model, const StorageKit::ModelsRoot& root) {
  const Orvane::ModelRemoval removal(model, root);
  return {{"title", qtText(removal.title)},
          {"message", qtText(removal.message)},
          {"button", qtText(removal.button)},
          {"deletesFiles", removal.deletesFiles}};
}

}  // namespace

StorageModelsModel::StorageModelsModel(Orvane::AppState& state, Orvane::LibraryFlow& library, Orvane::AgentFlow& agent,
                                       QObject* parent)
    : SettingsPageModel(state, parent), library_(library), agentFlow_(agent) {
  startWatching();
}

// The dialog and import callbacks hold their own reference to this flag, so they can still read it
// after the model has gone and return before using `this`. It is a plain bool, so they must run on
// the thread that destroys the model.
StorageModelsModel::~StorageModelsModel() { *alive_ = false; }

void StorageModelsModel::appear() {
  // startImport() has already cleared the summary, so there is nothing to drop while an import
  // runs.
  if (importing_) return;
  summary_.reset();
  refresh();
}

void StorageModelsModel::select(const QString& id) {
  // The id is not checked against the library here; compute() does that and shows an unknown one
  // as no selection.
  selection_ = id.isEmpty() ? std::nullopt : std::optional<std::string>(id.toStdString());
  refresh();
}

QVariantList StorageModelsModel::rowMenu(const QString& id) const {
  const auto model = state_.libraryModel(id.toStdString());
  if (!model) return {};
  // rowAction() compares against these action strings, so both places must change together.
  return {
      QVariantMap{{"title", QStringLiteral("Show in Files")}, {"action", "reveal"}, {"destructive", false}},
      QVariantMap{{"title", removalTitle(*model, state_.modelsRoot())}, {"action", "remove"}, {"destructive", true}}};
}

void StorageModelsModel::rowAction(const QString& id, const QString& action) {
  // The model is looked up again because the library may have changed while the menu was open.
  const auto model = state_.libraryModel(id.toStdString());
  if (!model) return;
  if (action == QStringLiteral("reveal")) {
    if (state_.folderRevealer)
      state_.folderRevealer->reveal(model->rootPath);
    else
      Orvane::DesktopFolderRevealer().reveal(model->rootPath);
  } else if (action == QStringLiteral("remove")) {
    // Nothing is removed yet. A copy of the model is kept, so the confirmation still has its texts
    // if the library's list changes before the answer.
    pendingDelete_ = model;
    refresh();
  }
}

void StorageModelsModel::removeSelected() {
  // The selected id may belong to a model that has since left the library; the lookup then gives
  // nothing and the press has no effect.
  if (const auto model = selection_ ? state_.libraryModel(*selection_) : std::nullopt) {
    pendingDelete_ = model;
    refresh();
  }
}

void StorageModelsModel::confirmRemoval() {
  if (!pendingDelete_) return;
  // The model is taken out and the field cleared before the removal starts, so a second
  // confirmation finds nothing pending.
  const auto model = std::move(*pendingDelete_);
  pendingDelete_.reset();
  library_.removeModel(model);
  refresh();
}

void StorageModelsModel::dismissRemoval() {
  pendingDelete_.reset();
  refresh();
}

void StorageModelsModel::importFromLMStudio() {
  if (importing_ || !state_.library()) return;
  startImport(applicationImport(state_, ModelImportSource::lmStudio));
}

void StorageModelsModel::importFromOllama() {
  if (importing_ || !state_.library()) return;
  startImport(applicationImport(state_, ModelImportSource::ollama));
}

void StorageModelsModel::chooseImportFolder() {
  if (importing_ || !state_.library() || !state_.filePanel) return;
  Orvane::OpenPanelRequest request;
  request.title = "Import Models";
  request.message = "Choose a folder containing .gguf model files";
  request.canChooseFiles = false;
  request.canChooseFolders = true;
  // The answer may come after the page has gone, so the flag is tested before `this` is used. An
  // empty list means that no folder was chosen.
  state_.filePanel->open(request, [this, alive = alive_](std::vector<std::filesystem::path> chosen) {
    if (*alive && !chosen.empty()) importFolder(chosen.front());
  });
}

void StorageModelsModel::importFolder(const std::filesystem::path& folder) {
  // Tested again because another import may have started while the folder dialog was open.
  if (importing_) return;
  startImport(OrvaneViews::folderImport(folder));
}

void StorageModelsModel::startImport(ModelImport import) {
  // shared_from_this() needs the state to be owned by a shared_ptr and throws otherwise. The
  // callback must come after this call has returned, since the lines below set importing_ and
  // clear the summary that it fills in.
  const bool started = runModelImport(state_.shared_from_this(), library_, std::move(import),
                                      [this, alive = alive_](std::string summary) {
                                        // When the page has gone, only the summary is dropped; the
                                        // import itself has already ended.
                                        if (!*alive) return;
                                        importing_ = false;
                                        summary_ = std::move(summary);
                                        refresh();
                                      });
  // An import that did not start leaves the previous summary on the page.
  if (!started) return;
  importing_ = true;
  summary_.reset();
  refresh();
}

QVariantMap StorageModelsModel::compute() {
  const auto& root = state_.modelsRoot();
  const auto& models = state_.models.libraryModels();
  const auto library = state_.library();
  // The environment and the time are taken once before the loop, so the rows are judged against
  // the same volumes and the same moment.
  const auto environment = library ? library->environment() : StorageKit::VolumeEnvironment::system();
  const auto now = std::chrono::system_clock::now();
  QVariantList rows;
  std::optional<LocalModel> selected;
  for (const auto& model : models) {
    // If no model has the selected id, `selected` stays empty: the map then reports no selection
    // and a disabled removal button, while selection_ keeps the id.
    if (selection_ && model.id == *selection_) selected = model;
    const auto warning = agentFlow_.smallModelNote(model);
    const auto availability = StorageKit::ModelLibrary::availability(model, environment);
    rows.push_back(QVariantMap{
        {"id", qtText(model.id)},
        {"name", qtText(model.displayName)},
        {"warning", qtText(warning.value_or(""))},
        {"missing", availability.missing ? qtText(availability.missing->message()) : QString()},
        {"engine", model.engine == OrvaneCore::EngineID::mlx ? QStringLiteral("MLX") : QStringLiteral("llama.cpp")},
        {"size", qtText(OrvaneCore::ByteSize::format(model.sizeBytes))},
        {"lastUsed", model.lastUsedAt ? qtText(relativeDateText(*model.lastUsedAt, now)) : QStringLiteral("Never")},
        {"neverUsed", !model.lastUsedAt.has_value()},
        {"location", modelLocationText(model.source)},
    });
  }
  // The top-level keys are the same in every state, with empty texts or defaults where nothing is
  // selected or pending, so the page's bindings find a value.
  QVariantMap map{
      {"rows", rows},
      {"empty", models.empty()},
      {"selection", qtText(selected ? selected->id : std::string())},
      {"removeTitle", selected ? removalTitle(*selected, root) : QStringLiteral("Delete\u2026")},
      {"removeEnabled", selected.has_value()},
      {"removing", pendingDelete_.has_value()},
      {"removal", pendingDelete_ ? removalMap(*pendingDelete_, root)
                                 : QVariantMap{{"title", QString()}, {"message", QString()}, {"button", "Remove"}}},
      {"importing", importing_},
      {"importEnabled", !importing_ && library != nullptr},
      {"importCaption",
       summary_ ? qtText(*summary_)
                : QStringLiteral("Imported models stay where they are; removing them here never deletes their files.")},
      {"smallModelExplanation", qtText(AgentKit::AgentModelProfile::smallWarning)},
  };
  return map;
}

}  // namespace OrvaneViews

#include "moc_StorageModelsModel.cpp"
