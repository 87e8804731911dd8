// The folder a coding agent works in. Every path the model names is turned
// into a real location inside it by `resolve`, or refused with a PathError;
// a folder the user picks is first checked by `validated`. The root keeps an
// open descriptor of its folder so that files can be opened below it without
// following links (see ConfinedFiles.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <AgentKit/project/ConfinedFiles.hpp>
#include <AgentKit/project/PathError.hpp>

namespace AgentKit {

// Why a folder cannot be a project; the message is shown to the user.
class RootRefusal : public std::exception {
 public:
  enum class Kind { broadFolder, systemFolder, notADirectory };

  static RootRefusal broadFolder(std::string label) { return {Kind::broadFolder, std::move(label)}; }
  static RootRefusal systemFolder(std::string path) { return {Kind::systemFolder, std::move(path)}; }
  static RootRefusal notADirectory() { return {Kind::notADirectory, {}}; }

  Kind kind() const { return kind_; }
  // The label of a broad folder or the path of a system folder.
  const std::string& payload() const { return payload_; }
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  bool operator==(const RootRefusal& o) const { return kind_ == o.kind_ && payload_ == o.payload_; }

 private:
  RootRefusal(Kind kind, std::string payload);
  Kind kind_;
  std::string payload_;
  std::string message_;
};

// A location inside the project.
struct ResolvedPath {
  std::filesystem::path url;  // real absolute location; the root's own for the root
  std::string relative;       // "/"-joined components below the root; empty for the root

  std::string displayPath() const { return relative.empty() ? "." : relative; }
  bool operator==(const ResolvedPath&) const = default;
};

class ProjectRoot {
 public:
  // The folder's real path must name an existing folder, else
  // RootRefusal::notADirectory is thrown.
  explicit ProjectRoot(const std::filesystem::path& url);

  // The checks for a folder the user picks as a project: the home folder, its
  // standard folders (also under the names ~/.config/user-dirs.dirs gives
  // them), its hidden folders and system folders are refused.
  static ProjectRoot validated(const std::filesystem::path& folder, const std::filesystem::path& home);

  // The path as the model wrote it (relative to the root, absolute, or a
  // "file://" URL). Throws PathError and nothing else. `forWriting` refuses
  // ".git" at the top.
  ResolvedPath resolve(std::string_view path, bool forWriting) const;

  // The URL's path below the root (its leading components are dropped
  // without comparing them); nothing when it has fewer components.
  std::optional<std::string> relativePath(const std::filesystem::path& url) const;

  const std::filesystem::path& url() const { return url_; }
  const std::string& path() const { return path_; }
  const std::vector<std::string>& components() const { return components_; }

  // The descriptor of the folder opened when the root was made (O_PATH).
  int descriptor() const { return descriptor_->get(); }
  // Opens a resolved location below the root without following any link;
  // invalid (errno set) when the folder changed since it was resolved.
  sys::FileDescriptor open(const ResolvedPath& resolved, int flags) const;

  bool operator==(const ProjectRoot& o) const { return path_ == o.path_; }

 private:
  bool contains(const std::vector<std::string>& location) const;
  PathError explainEscape(const std::string& trimmed, const std::vector<std::string>& stack) const;

  std::filesystem::path url_;
  std::string path_;
  std::vector<std::string> components_;
  std::shared_ptr<sys::FileDescriptor> descriptor_;
};

}  // namespace AgentKit

template <>
struct std::hash<AgentKit::ProjectRoot> {
  std::size_t operator()(const AgentKit::ProjectRoot& r) const noexcept { return std::hash<std::string>{}(r.path()); }
};
