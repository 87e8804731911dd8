// How the root state asks the person for files to attach: the application
// shell supplies a file dialog, tests a scripted panel.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Orvane {

struct FilePanelRequest {
  std::string title;
  bool allowsFolders = false;
  bool allowsSeveral = true;
  std::string prompt;  // the confirming button; empty: the dialog's own
  std::optional<std::string> message;
  std::optional<std::filesystem::path> directory;  // where the panel opens

  bool operator==(const FilePanelRequest&) const = default;

  // The composer's attach command.
  static FilePanelRequest attachFiles() {
    return {"Attach Files or Folders", true, true, "", std::nullopt, std::nullopt};
  }
  // Files for a waiting chat message.
  static FilePanelRequest waitingMessageFiles() {
    return {"Add Files to the Waiting Message", true, true, "", std::nullopt, std::nullopt};
  }
  // Files for a message to the coding agent, opening in its project.
  static FilePanelRequest agentMessageFiles(std::filesystem::path project) {
    return {"Add Files to the Message",
            true,
            true,
            "Add",
            "The agent reads the files you choose. A file from outside this project is given as a copy the agent "
            "can read but not change.",
            std::move(project)};
  }
};

class FilePanel {
 public:
  using Completion = std::function<void(std::vector<std::filesystem::path>)>;

  virtual ~FilePanel() = default;
  // Shows the panel and calls `done` once, on the main executor, with the
  // chosen items; never when the person cancels.
  virtual void choose(const FilePanelRequest& request, Completion done) = 0;
};

}  // namespace Orvane
