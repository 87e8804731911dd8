/*
 * Turns each source of models into the same kind of callable and runs it over the model library.
 * An import is built first, as a closure holding its own folders. runModelImport() then notes
 * which ids are known, runs the closure on the shared pool, has the library read again and gives
 * the caller a one-sentence summary.
 */
#include <Orvane/Views/datasettings/ModelImports.hpp>

#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include <StorageKit/DirectoryWalk.hpp>
#include <StorageKit/FolderImporter.hpp>
#include <StorageKit/LMStudioImporter.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <StorageKit/OllamaImporter.hpp>
#include <conc/Executor.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/library/LibraryFlow.hpp>

namespace OrvaneViews {

namespace fs = std::filesystem;
using StorageKit::ImportReport;

ModelImport lmStudioImport(const fs::path& home) {
  // The roots are worked out when the import is built and captured by value, so the closure does
  // not depend on `home` when it runs later on another thread.
  return [roots = StorageKit::LMStudioImporter::defaultRoots(home)](StorageKit::ModelLibrary& library) {
    return StorageKit::LMStudioImporter::importModels(roots, library);
  };
}

ModelImport ollamaImport(const fs::path& home) {
  return [root = StorageKit::OllamaImporter::defaultRoot(home)](StorageKit::ModelLibrary& library) {
    return StorageKit::OllamaImporter::importModels(root, library);
  };
}

ModelImport folderImport(const fs::path& folder) {
  return
      [folder](StorageKit::ModelLibrary& library) { return StorageKit::FolderImporter::importModels(folder, library); };
}

// The usage event is reported while the import is being made, so a call counts as a use even if
// the result is never run.
ModelImport applicationImport(Orvane::AppState& state, ModelImportSource source) {
  const bool lmStudio = source == ModelImportSource::lmStudio;
  state.telemetry().report(TelemetryKit::TelemetryEvent::FeatureUsed{
      lmStudio ? TelemetryKit::TelemetryFeature::importLMStudio : TelemetryKit::TelemetryFeature::importOllama});
  const auto home = StorageKit::homeFolder();
  return lmStudio ? lmStudioImport(home) : ollamaImport(home);
}

// Parts with a zero count are left out. With 2 imported models, both known, and 1 skipped, the
// text is "2 already in your library; skipped 1 that couldn’t be read."
std::string scanSummary(const ImportReport& report, const std::set<std::string>& knownIDs) {
  std::size_t added = 0;
  for (const auto& model : report.imported)
    if (!knownIDs.contains(model.id)) ++added;
  const std::size_t already = report.imported.size() - added;
  const std::size_t skipped = report.skipped.size();
  std::vector<std::string> parts;
  if (added > 0) parts.push_back("Imported " + std::to_string(added) + (added == 1 ? " model" : " models"));
  if (already > 0) parts.push_back(std::to_string(already) + " already in your library");
  if (skipped > 0) parts.push_back("skipped " + std::to_string(skipped) + " that couldn\u2019t be read");
  if (parts.empty()) return "No models found.";
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : "; ") + part;
  text += ".";
  // Needed when "skipped" comes first; a leading digit is unchanged. The cast to unsigned char is
  // there because toupper is undefined for negative values other than EOF.
  text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

namespace {

conc::Task<ImportReport> importOffMain(std::shared_ptr<StorageKit::ModelLibrary> library, ModelImport import) {
  co_await conc::hopTo(conc::globalExecutor());
  // The importers report unreadable models themselves; anything else they
  // throw still ends the import with what it had.
  ImportReport report;
  try {
    report = import(*library);
  } catch (const std::exception& failure) {
    // The assignment never happened if the import threw, so this is the report's only entry and
    // the summary reads "Skipped 1 that couldn’t be read."
    report.skipped.push_back({"", failure.what()});
  }
  co_return report;
}

// The state is held while the task runs, so its library flow lives as long.
conc::Task<void> modelImportTask([[maybe_unused]] std::shared_ptr<Orvane::AppState> state,
                                 Orvane::LibraryFlow& libraryFlow, std::shared_ptr<StorageKit::ModelLibrary> library,
                                 ModelImport import, std::set<std::string> knownIDs,
                                 std::function<void(std::string)> done) {
  const auto report = co_await importOffMain(std::move(library), std::move(import));
  // Comes before `done`, so the library has been read again by the time the caller gets the
  // summary.
  co_await libraryFlow.refreshLibrary();
  if (done) done(scanSummary(report, knownIDs));
}

}  // namespace

bool runModelImport(const std::shared_ptr<Orvane::AppState>& state, Orvane::LibraryFlow& libraryFlow,
                    ModelImport import, std::function<void(std::string)> done) {
  auto library = state->library();
  if (!library) return false;
  // Collected before the task starts, because ids gathered after the import could include the new
  // models and count them as already there.
  std::set<std::string> known;
  for (const auto& model : state->models.libraryModels()) known.insert(model.id);
  // The handle is dropped: the task runs to its end on its own.
  conc::spawn(state->mainExecutor(), modelImportTask(state, libraryFlow, std::move(library), std::move(import),
                                                     std::move(known), std::move(done)));
  return true;
}

}  // namespace OrvaneViews
