// Showing a folder, or a file in its folder, in the desktop's file manager.
// The application's own revealer asks the file manager over the session bus
// and falls back to opening the folder with xdg-open; tests hand the state a
// recording one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Orvane {

class FolderRevealer {
 public:
  virtual ~FolderRevealer() = default;
  // Returns at once; whatever shows the folder runs on its own.
  virtual void reveal(const std::filesystem::path& folder) = 0;
};

class DesktopFolderRevealer final : public FolderRevealer {
 public:
  // The programs it runs, absolute paths of the system's own copies.
  static constexpr const char* busProgram = "/usr/bin/dbus-send";
  static constexpr const char* openProgram = "/usr/bin/xdg-open";

  void reveal(const std::filesystem::path& folder) override;

  // The file manager's "show items" call for the folder, then the fallback.
  static std::vector<std::string> busArguments(const std::filesystem::path& folder);
  static std::vector<std::string> openArguments(const std::filesystem::path& folder);
};

}  // namespace Orvane
