// Importing models that other applications or a folder already hold: the
// import operations over the model library (LM Studio's and Ollama's folders
// under the home folder, or a chosen folder; nothing is copied), the one-line
// summary of an import, and the runner that the storage page and the
// onboarding's import step share. Qt-free.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <StorageKit/ImportReport.hpp>

namespace StorageKit {
class ModelLibrary;
}
namespace Orvane {
class AppState;
class LibraryFlow;
}  // namespace Orvane

namespace OrvaneViews {

// Scans and registers through the library; called off the main thread and
// never throws (unreadable models come back as skipped).
using ModelImport = std::function<StorageKit::ImportReport(StorageKit::ModelLibrary&)>;

// The GGUF files and MLX folders of LM Studio's two model folders in `home`.
ModelImport lmStudioImport(const std::filesystem::path& home);
// The models Ollama's manifests in `home`'s ".ollama/models" name.
ModelImport ollamaImport(const std::filesystem::path& home);
// The GGUF files and MLX folders found in `folder`.
ModelImport folderImport(const std::filesystem::path& folder);

enum class ModelImportSource { lmStudio, ollama };
// That application's import over the user's home folder, after its usage
// event (sent under the user's consent) has gone to the state's telemetry.
ModelImport applicationImport(Orvane::AppState& state, ModelImportSource source);

// "Imported 3 models; 2 already in your library; skipped 1 that couldn’t be
// read.", counting as new only the models whose ids were not known before;
// "No models found." when there is nothing to count.
std::string scanSummary(const StorageKit::ImportReport& report, const std::set<std::string>& knownIDs);

// Runs `import` away from the main thread with the state's library, then
// reads the library again through `library` (a flow of `state`), then hands the summary to `done` on the main
// executor. The ids known before are those of the library copy now. It runs
// to its end whoever started it; false (and nothing run) without a library.
bool runModelImport(const std::shared_ptr<Orvane::AppState>& state, Orvane::LibraryFlow& library, ModelImport import,
                    std::function<void(std::string summary)> done);

}  // namespace OrvaneViews
