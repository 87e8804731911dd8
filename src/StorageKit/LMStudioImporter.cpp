/*
 * Walks each existing root folder for GGUF files and then MLX folders, and registers each find
 * with the library. The repository name is derived from where the find lies below its root.
 * ImportReport::add wraps each registration, so one that throws becomes a skipped entry and the
 * loop goes on.
 */
#include <StorageKit/LMStudioImporter.hpp>

#include <optional>

#include <StorageKit/FolderImporter.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/ModelLibrary.hpp>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  // Root and finds are standardised the same way, so their component counts can be compared.
  for (const auto& part : fs::path(standardizedPath(p.string()))) out.push_back(part.string());
  return out;
}

// "<publisher>/<model>" from the first two folders below the root, when at
// least `needed` components lie below it.
std::optional<std::string> repository(const fs::path& found, std::size_t rootDepth, std::size_t needed) {
  const auto parts = components(found);
  // Callers pass at least 2 for needed, which keeps both indexes below in range. With root /m
  // (depth 2), /m/pub/model/a.gguf has 3 parts below it and gives "pub/model".
  if (parts.size() <= rootDepth || parts.size() - rootDepth < needed) return std::nullopt;
  return parts[rootDepth] + "/" + parts[rootDepth + 1];
}

}  // namespace

std::vector<fs::path> LMStudioImporter::defaultRoots(const fs::path& home) {
  return {home / ".lmstudio" / "models", home / ".cache" / "lm-studio" / "models"};
}

std::vector<fs::path> LMStudioImporter::existingRoots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::exists(root, ec)) out.push_back(root);
  }
  return out;
}

ImportReport LMStudioImporter::importModels(const std::vector<fs::path>& roots, ModelLibrary& library) {
  ImportReport report;
  for (const auto& root : existingRoots(roots)) {
    const std::size_t depth = components(root).size();
    for (const auto& file : FolderImporter::ggufFiles(root, FolderImporter::walkDepth)) {
      RegistrationContext context;
      // A file needs a third component, its own name; otherwise pub/a.gguf would record the file
      // name as the model.
      context.hfRepo = repository(file, depth, 3);
      report.add(file.string(), [&] { return library.registerGGUF(file, LibrarySource::importLMStudio, context); });
    }
    for (const auto& folder : FolderImporter::mlxFolders(root, FolderImporter::walkDepth)) {
      RegistrationContext context;
      context.hfRepo = repository(folder, depth, 2);
      report.add(folder.string(), [&] { return library.registerMLX(folder, LibrarySource::importLMStudio, context); });
    }
  }
  return report;
}

}  // namespace StorageKit
