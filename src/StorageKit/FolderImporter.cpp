/*
 * Runs two separate walks over the picked folder, one for GGUF files and one for MLX folders, and
 * registers the results one by one through the report. The visitor given to walkDirectory collects
 * matches and, by its return value, steers which folders are entered. Paths are sorted before they
 * are returned, so the outcome does not depend on directory order.
 */
#include <StorageKit/FolderImporter.hpp>

#include <textcoding/AsciiText.hpp>

#include <algorithm>
#include <cctype>

#include <OrvaneCore/ids/GGUFFilename.hpp>
#include <StorageKit/DirectoryWalk.hpp>
#include <StorageKit/MLXModelInspector.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <StorageKit/ModelLibrary.hpp>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

fs::path standardized(const fs::path& p) { return fs::path(standardizedPath(p.string())); }

}  // namespace

std::vector<fs::path> FolderImporter::ggufFiles(const fs::path& folder, int maxDepth) {
  std::vector<fs::path> found;
  walkDirectory(folder, true, [&](const WalkItem& item) {
    // With a maxDepth of 6, folders at level 6 are still entered, and their children at level 7
    // are turned away here.
    if (item.level > maxDepth) return false;
    // Names are checked before any flag is read: most items fail here.
    const std::string name = item.path.filename().string();
    const std::string lower = textcoding::asciiLowercased(name);
    // Returning true lets the walk enter the item, which only matters for folders; a file is
    // simply passed over.
    if (!lower.ends_with(".gguf") || lower.find("mmproj") != std::string::npos) return true;
    if (auto shard = OrvaneCore::GGUFFilename::shard(name); shard && shard->index != 1) return true;
    // The flag describes the item itself, so a symbolic link to a GGUF file is not collected.
    if (item.isRegularFile()) found.push_back(standardized(item.path));
    return true;
  });
  sortByPathText(found);
  return found;
}

std::vector<fs::path> FolderImporter::mlxFolders(const fs::path& folder, int maxDepth) {
  // The walk visits only what lies below its root, so the root needs its own check.
  if (MLXModelInspector::isModelFolder(folder)) return {standardized(folder)};
  std::vector<fs::path> found;
  walkDirectory(folder, true, [&](const WalkItem& item) {
    if (!item.isFolder()) return false;
    if (item.level > maxDepth) return false;
    if (MLXModelInspector::isModelFolder(item.path)) {
      found.push_back(standardized(item.path));
      return false;  // nothing inside a model folder is a second model
    }
    return true;
  });
  sortByPathText(found);
  return found;
}

ImportReport FolderImporter::importModels(const fs::path& folder, ModelLibrary& library) {
  ImportReport report;
  for (const auto& file : ggufFiles(folder, walkDepth))
    report.add(file.string(), [&] { return library.registerGGUF(file, LibrarySource::importFolder, {}); });
  for (const auto& model : mlxFolders(folder, walkDepth))
    report.add(model.string(), [&] { return library.registerMLX(model, LibrarySource::importFolder, {}); });
  return report;
}

}  // namespace StorageKit
