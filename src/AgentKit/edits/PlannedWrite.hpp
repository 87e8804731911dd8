// A tested change of one file, planned by the changing file tools and shown
// for approval before FileTools::apply writes it, and the outcome of one
// exact-text replacement.
#pragma once

#include <AgentKit/diff/UnifiedDiff.hpp>
#include <AgentKit/files/TextFileEncoding.hpp>
#include <AgentKit/project/ProjectRoot.hpp>

#include <optional>
#include <string>
#include <vector>

namespace AgentKit {

// A planned move of a whole folder; `files` are the destination paths.
struct FolderMove {
  std::string from;
  std::string to;
  std::vector<std::string> files;
  bool operator==(const FolderMove&) const = default;
};

struct PlannedWrite {
  ResolvedPath path;
  std::optional<std::string> old;   // absent for a creation
  std::optional<std::string> new_;  // absent for a deletion
  UnifiedDiff diff;
  std::string summary;
  // Filled only by patch planning.
  std::optional<std::string> movedFrom;
  bool isMoveSource = false;
  std::optional<FolderMove> folderMove;
  bool inFolderMove = false;
  TextFileEncoding encoding = TextFileEncoding::utf8;
  bool operator==(const PlannedWrite&) const = default;
};

struct EditOutcome {
  std::string text;
  int count = 0;
  bool usedEscapeRetry = false;
  bool operator==(const EditOutcome&) const = default;
};

}  // namespace AgentKit
