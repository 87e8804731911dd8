// The agent's file tools for one project. So far: the access tests and texts
// that tell the model an item is blocked by the file system rather than
// missing or empty (permission bits, read-only mounts, security policies).
#pragma once

#include <AgentKit/project/ProjectRoot.hpp>

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

// An item the file system refuses to open or change.
struct PermissionDenial {
  std::string path;  // project-relative: the target or a folder above it; empty for the root
  bool isFolder = false;
  bool notPermitted = false;  // EPERM rather than EACCES or EROFS
  bool forWriting = false;
  bool operator==(const PermissionDenial&) const = default;
};

class FileTools {
 public:
  explicit FileTools(ProjectRoot root) : root_(std::move(root)) {}
  const ProjectRoot& root() const { return root_; }

  // Whether reading the item is blocked: a folder on the way without search
  // permission, or the item itself. Never throws; any other failure is no
  // denial, so the tool meets the real error itself.
  std::optional<PermissionDenial> readDenial(const ResolvedPath& resolved) const;

  // Opens the item for reading (a folder as a directory stream, a file
  // read-only without blocking) and closes it: EPERM, EACCES or EROFS, or
  // nothing.
  static std::optional<int> openErrno(const std::string& path, bool isFolder);
  // The errno (1, 13 or 30) that an error stands for, looking first at a
  // nested error; nothing for any other error.
  static std::optional<int> permissionErrno(const std::exception& error);
  // The refusal for a tool call naming `path`; `verb` is "listed", "read",
  // "changed", "created", "deleted" or "moved".
  static std::string permissionRefusal(std::string_view path, std::string_view verb, const PermissionDenial& denial);
  // The note a lookup appends for items it could not open; empty for none.
  static std::string deniedNote(const std::vector<std::string>& folders, const std::vector<std::string>& files,
                                std::string_view verb);

 private:
  ProjectRoot root_;
};

}  // namespace AgentKit
