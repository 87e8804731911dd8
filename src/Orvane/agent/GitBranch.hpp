// The current branch of a project folder, read from git's own files without
// starting git. A cloned project controls those files, so only regular files
// of at most 4 KB are read, never through a symbolic link.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Orvane {

inline constexpr std::size_t maxGitFileBytes = 4096;

// The branch name ("feature/x"), a ref outside refs/heads without its "ref: "
// ("refs/remotes/origin/main"), or the first 7 characters of a detached
// head's commit; none when the folder is no repository or a file is missing,
// unreadable, oversized or not a regular file.
std::optional<std::string> gitBranch(std::string_view folder);

}  // namespace Orvane
