// The onboarding's import step for power users: the three imports (LM
// Studio, Ollama, a chosen folder), disabled while one runs or without a
// library, the summary of the last import, whether the catalogue cannot be
// reached (importing works offline), and "Continue to Models". Each showing
// of the step starts afresh; an import started before goes on to its end
// and refreshes the library, but its summary is not shown.
#pragma once

#include <QtQml/qqmlregistration.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <Orvane/Views/datasettings/ModelImports.hpp>
#include <Orvane/Views/settings/SettingsPageModel.hpp>

namespace OrvaneViews {

class ImportModelsStepModel final : public OrvaneViews::SettingsPageModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("A view model made by the program")

 public:
  ImportModelsStepModel(Orvane::AppState& state, Orvane::LibraryFlow& library, QObject* parent = nullptr);
  ~ImportModelsStepModel() override;

  // The step is shown: no import runs for it and no summary shows.
  Q_INVOKABLE void appear();
  Q_INVOKABLE void importFromLMStudio();
  Q_INVOKABLE void importFromOllama();
  // Asks for a folder, then imports it.
  Q_INVOKABLE void chooseImportFolder();
  // Shows the models screen and moves on to the starters.
  Q_INVOKABLE void continueToModels();

  void importFolder(const std::filesystem::path& folder);
  bool importing() const { return importing_; }

 protected:
  QVariantMap compute() override;

 private:
  void startImport(ModelImport import);

  Orvane::LibraryFlow& library_;
  bool importing_ = false;
  std::optional<std::string> summary_;
  // Raised by each showing, so that an import of an earlier one reports
  // nothing here.
  std::shared_ptr<int> showing_ = std::make_shared<int>(0);
};

}  // namespace OrvaneViews
