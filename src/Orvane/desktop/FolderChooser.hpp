// How the root state asks the person for a project folder, or for a file to
// save to: the application shell supplies the dialogs, tests a scripted
// chooser.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Orvane {

// What the folder panel shows; it always offers folders only, one at a time.
struct FolderChooserRequest {
  std::string title;
  std::optional<std::string> message;
  std::string prompt;  // the confirming button

  bool operator==(const FolderChooserRequest&) const = default;

  // Adding a project.
  static FolderChooserRequest addProject() {
    return {"Add a Project Folder",
            "The model can read and change files in this folder, and run commands in it after you approve them.",
            "Add Project"};
  }
  // Moving a project to another folder.
  static FolderChooserRequest projectFolder() { return {"Choose the Project's Folder", std::nullopt, "Use Folder"}; }
};

class FolderChooser {
 public:
  using Completion = std::function<void(std::optional<std::filesystem::path>)>;

  virtual ~FolderChooser() = default;
  // Shows the panel and calls `done` once, on the main executor, with the
  // chosen folder, or with none when the person cancels.
  virtual void choose(const FolderChooserRequest& request, Completion done) = 0;
};

}  // namespace Orvane
