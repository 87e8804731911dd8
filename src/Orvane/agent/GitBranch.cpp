/*
 * Finds a project's git folder and turns the text of its HEAD into a short label. The project
 * folder is opened once and its .git entry is examined relative to that descriptor; a directory is
 * opened directly, while a file is read for the path it names. Both ways lead to one descriptor,
 * from which HEAD is read. Each failure gives nothing, so a caller cannot tell a plain folder from
 * an unreadable repository.
 */
#include <Orvane/agent/GitBranch.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <AgentKit/project/ConfinedFiles.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <textcoding/UTF8.hpp>

namespace Orvane {

namespace {

using sys::FileDescriptor;

FileDescriptor openGitFolder(const std::filesystem::path& path) {
  return FileDescriptor{::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
}

// The trimmed text of a small regular file in the folder; none when it is
// missing, not a regular file, larger than the limit or not UTF-8.
std::optional<std::string> smallGitText(int folder, std::string_view name) {
  auto read = AgentKit::readRegularFile(folder, name, maxGitFileBytes);
  if (!read || !read->complete || !textcoding::isValidUTF8(read->bytes)) return std::nullopt;
  return std::string(OrvaneCore::TextUnits::trimmed(read->bytes));
}

}  // namespace

std::optional<std::string> gitBranch(std::string_view folderPath) {
  const std::filesystem::path folder(folderPath);
  const auto project = openGitFolder(folder);
  if (!project.valid()) return std::nullopt;

  struct stat entry {};
  // With AT_SYMLINK_NOFOLLOW a symbolic link is reported as itself, so it matches neither branch
  // below and gitFolder stays invalid.
  if (::fstatat(project.get(), ".git", &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  FileDescriptor gitFolder;
  if (S_ISDIR(entry.st_mode)) {
    gitFolder = FileDescriptor{::openat(project.get(), ".git", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  } else if (S_ISREG(entry.st_mode)) {
    // A linked worktree or a submodule: the file names the git folder.
    const auto text = smallGitText(project.get(), ".git");
    constexpr std::string_view prefix = "gitdir:";
    if (!text || !text->starts_with(prefix)) return std::nullopt;
    const std::string named(OrvaneCore::TextUnits::trimmed(std::string_view(*text).substr(prefix.size())));
    if (named.empty()) return std::nullopt;
    // A relative path counts from the project folder: "gitdir: ../.git/worktrees/x" in /w/x opens
    // /w/x/../.git/worktrees/x.
    gitFolder = openGitFolder(named.front() == '/' ? std::filesystem::path(named) : folder / named);
  }
  if (!gitFolder.valid()) return std::nullopt;

  const auto head = smallGitText(gitFolder.get(), "HEAD");
  if (!head || head->empty()) return std::nullopt;
  constexpr std::string_view branchPrefix = "ref: refs/heads/";
  constexpr std::string_view refPrefix = "ref: ";
  // The longer prefix has to be tested first: "ref: refs/heads/feature/x" gives "feature/x" here,
  // but would give "refs/heads/feature/x" through the shorter one.
  if (head->starts_with(branchPrefix)) return head->substr(branchPrefix.size());
  if (head->starts_with(refPrefix)) return head->substr(refPrefix.size());
  return head->substr(0, 7);
}

}  // namespace Orvane
