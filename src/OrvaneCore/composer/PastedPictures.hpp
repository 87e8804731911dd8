// The folder that pictures pasted into the message composer are written to,
// so that they can travel with a message as attachment files. It names fresh
// files, tells its own files from others, deletes its own files and clears
// out old ones at launch; it never touches a file outside its folder.
#pragma once

#include <sys/Folders.hpp>
#include <sys/SettingValue.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace OrvaneCore {

struct PastedPictures {
  static constexpr const char* folderName = "Orvane-pasted-pictures";
  // The age beyond which the application clears pasted files at launch.
  static constexpr double launchMaximumAge = 3600;

  // Kept in standard form: "." and ".." parts resolved as text, no trailing
  // separator.
  std::filesystem::path folder;

  explicit PastedPictures(const std::filesystem::path& folder);

  // The application's instance: a folder in the user's own cache folder,
  // which other users cannot read (the shared temporary folder is not used).
  static PastedPictures forUser(const sys::Folders& folders);

  // Writes the encoded picture (PNG) to a new file "Pasted image XXXXXXXX.png",
  // creating the folder (mode 0700) when it is missing. Nothing on failure.
  std::optional<std::filesystem::path> save(const sys::Data& png) const;
  // True when the path's standard form lies directly in the folder.
  bool contains(const std::filesystem::path& file) const;
  // Deletes the given paths that are contained; the number deleted.
  std::size_t remove(const std::vector<std::filesystem::path>& files) const;
  // Deletes every direct entry of the folder modified at least `maximumAge`
  // seconds before `now` (an entry whose date cannot be read counts as
  // infinitely old); the number deleted.
  std::size_t removeOld(double maximumAge,
                        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

}  // namespace OrvaneCore
