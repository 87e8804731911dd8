/*
 * Keeps one folder in memory and checks it against the disk at each start, so a folder deleted
 * meanwhile falls back to home.
 */
#include <Orvane/Views/qt/DialogFolders.hpp>

#include <system_error>

#include <QDir>

namespace OrvaneViews {

namespace fs = std::filesystem;

fs::path DialogFolders::start() const {
  std::error_code error;
  if (last_ && fs::is_directory(*last_, error)) return *last_;
  return fs::path(QDir::homePath().toStdString());
}

void DialogFolders::chose(const fs::path& chosen) {
  // An empty or relative path leaves the remembered folder unchanged.
  if (chosen.empty() || !chosen.is_absolute()) return;
  std::error_code error;
  last_ = fs::is_directory(chosen, error) ? chosen : chosen.parent_path();
}

}  // namespace OrvaneViews
