// The storage page's models: the table of the library's models (name with
// the small-model warning and the reason a model cannot be reached, engine,
// size, last use, where it came from), its row menu, the removal button with
// its confirmation (deleting the files only of a download the models folder
// owns), and the import card (LM Studio, Ollama, a folder) with the summary
// of the last import. An import goes on when the page is left.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <StorageKit/LocalModel.hpp>

#include <Orvane/Views/datasettings/ModelImports.hpp>
#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace Orvane {
class AgentFlow;
class LibraryFlow;
}  // namespace Orvane

namespace OrvaneViews {

class StorageModelsModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  // The library flow removes and imports models; the agent flow says which
  // are too small for agent work.
  StorageModelsModel(Orvane::AppState& state, Orvane::LibraryFlow& library, Orvane::AgentFlow& agent,
                     QObject* parent = nullptr);
  ~StorageModelsModel() override;

  // The page was shown: the summary of an import that has ended is dropped.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void select(const QString& id);
  // The row menu for the model of `id`, read when the menu opens: maps of
  // title, action ("reveal" or "remove") and destructive; empty for an id
  // the library no longer has.
  Q_INVOKABLE QVariantList rowMenu(const QString& id) const;
  Q_INVOKABLE void rowAction(const QString& id, const QString& action);
  // The button at the end of the usage line.
  Q_INVOKABLE void removeSelected();
  Q_INVOKABLE void confirmRemoval();
  Q_INVOKABLE void dismissRemoval();
  Q_INVOKABLE void importFromLMStudio();
  Q_INVOKABLE void importFromOllama();
  // Asks for a folder, then imports it.
  Q_INVOKABLE void chooseImportFolder();

  void importFolder(const std::filesystem::path& folder);
  bool importing() const { return importing_; }

 protected:
  QVariantMap compute() override;

 private:
  void startImport(ModelImport import);

  Orvane::LibraryFlow& library_;
  Orvane::AgentFlow& agentFlow_;
  std::optional<std::string> selection_;
  std::optional<StorageKit::LocalModel> pendingDelete_;
  bool importing_ = false;
  std::optional<std::string> summary_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneViews
