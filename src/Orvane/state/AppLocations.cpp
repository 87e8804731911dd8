/*
 * Resolves the application's base folders and makes those a launch needs, handing the per-user
 * ones to makePrivateFolder.
 */
#include <Orvane/state/AppLocations.hpp>

#include <system_error>

namespace Orvane {

namespace fs = std::filesystem;

AppLocations AppLocations::from(const sys::Folders& folders) {
  return AppLocations{folders.data, folders.state, folders.cache};
}

AppLocations AppLocations::current() { return from(sys::Folders::fromEnvironment()); }

void makePrivateFolder(const fs::path& folder) {
  fs::create_directories(folder.parent_path());
  std::error_code ec;
  fs::create_directory(folder, ec);
  if (ec) throw fs::filesystem_error("cannot create folder", folder, ec);
  // create_directory accepts a link to an existing folder, and permissions would follow it and
  // change the target's mode, so a link is refused before that step.
  if (fs::is_symlink(fs::symlink_status(folder))) {
    throw fs::filesystem_error("a symbolic link stands in place of a private folder", folder,
                               std::make_error_code(std::errc::not_a_directory));
  }
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
}

void AppLocations::createAtLaunch() const {
  fs::create_directories(logsFolder());
  makePrivateFolder(privateAttachmentsFolder());
  makePrivateFolder(pastedPicturesFolder());
}

}  // namespace Orvane
