// The folder walks shared by the importers and the models-folder mover: a
// depth-first listing that never follows symbolic links, optionally skips
// hidden items, and treats an unreadable folder as empty; plus the path
// ordering the importers report in and the user's home folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace StorageKit {

struct WalkItem {
  std::filesystem::path path;
  int level = 1;  // 1 for a direct child of the walked folder
  // From the item itself, not what a link points at; `statusKnown` is
  // false when it could not be read.
  std::filesystem::file_status status;
  bool statusKnown = false;

  bool isRegularFile() const { return statusKnown && std::filesystem::is_regular_file(status); }
  bool isFolder() const { return statusKnown && std::filesystem::is_directory(status); }
};

// Calls `visit` for every item below `root`; a folder is entered only when
// `visit` returns true for it. Hidden items (names beginning with ".") are
// neither visited nor entered when `skipHidden` is set. Returns false when
// `root` itself cannot be listed.
bool walkDirectory(const std::filesystem::path& root, bool skipHidden,
                   const std::function<bool(const WalkItem&)>& visit);

// Ascending by Unicode scalar values after canonical composition, so that
// upper-case letters come before lower-case ones and the same name in two
// normalisation forms sorts the same way.
void sortByPathText(std::vector<std::filesystem::path>& paths);
bool precedesByText(const std::string& a, const std::string& b);

// $HOME when it is an absolute path, else the home folder in the user
// database, else "/".
std::filesystem::path homeFolder();

}  // namespace StorageKit
