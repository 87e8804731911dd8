// How the root state asks the person where to save a file and which files or
// folders to open: the application shell supplies the desktop's file dialogs,
// tests a scripted panel that hands in the chosen paths. Both panels answer
// once, on the main executor.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Orvane {

// One kind of file a panel accepts: its MIME type and the extensions (lower
// case, without the dot) that name it. No extensions: any file (plain data).
struct PanelFileType {
  std::string mimeType;
  std::vector<std::string> extensions;

  bool operator==(const PanelFileType&) const = default;

  // The type the system knows for the extension, else plain data.
  static PanelFileType forExtension(std::string_view extension);
  static PanelFileType data() { return {"application/octet-stream", {}}; }
};

struct SavePanelRequest {
  std::string title;
  std::string proposedName;  // with its extension
  std::vector<PanelFileType> allowedTypes;
  bool canCreateFolders = true;
  std::optional<std::string> message = std::nullopt;  // shown under the title
  std::optional<std::string> prompt = std::nullopt;   // the confirming button; none: the dialog's own

  bool operator==(const SavePanelRequest&) const = default;

  // Saving a plan history as Markdown under the base name.
  static SavePanelRequest savePlan(std::string_view safeBaseName);
};

struct OpenPanelRequest {
  std::string title;
  std::optional<std::string> message;
  std::optional<std::string> prompt;  // the confirming button; none: the dialog's own
  bool canChooseFiles = true;
  bool canChooseFolders = false;
  bool allowsMultipleSelection = false;
  std::vector<PanelFileType> allowedTypes;  // empty: every file
  std::optional<std::filesystem::path> startingFolder;

  bool operator==(const OpenPanelRequest&) const = default;

  // The composer's attach command.
  static OpenPanelRequest attachFiles() { return several("Attach Files or Folders"); }
  // Files for a waiting chat message.
  static OpenPanelRequest waitingMessageFiles() { return several("Add Files to the Waiting Message"); }
  // Files for a message to the coding agent, opening in its project.
  static OpenPanelRequest agentMessageFiles(std::filesystem::path project) {
    OpenPanelRequest request = several("Add Files to the Message");
    request.message =
        "The agent reads the files you choose. A file from outside this project is given as a copy the agent "
        "can read but not change.";
    request.prompt = "Add";
    request.startingFolder = std::move(project);
    return request;
  }

 private:
  // Files and folders, several at once.
  static OpenPanelRequest several(std::string title) {
    OpenPanelRequest request;
    request.title = std::move(title);
    request.canChooseFolders = true;
    request.allowsMultipleSelection = true;
    return request;
  }
};

class FilePanel {
 public:
  virtual ~FilePanel() = default;
  // Calls `done` once with the chosen file, or with none when the person
  // cancels.
  virtual void save(const SavePanelRequest& request,
                    std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  // Calls `done` once with the chosen files or folders in the panel's order;
  // empty when the person cancels.
  virtual void open(const OpenPanelRequest& request, std::function<void(std::vector<std::filesystem::path>)> done) = 0;
};

}  // namespace Orvane
