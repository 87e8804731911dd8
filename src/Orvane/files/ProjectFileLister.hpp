// Lists a project's files for Quick Open with ripgrep, so that the project's
// ignore rules apply: its .gitignore files (also outside a repository) and
// the project's own ".orvaneignore". ripgrep's lines are read as they come;
// once `limit` are kept, ripgrep (its whole process group) is stopped, and a
// cancelled caller stops it too. Any failure is an absent answer, and the
// caller lists the folder by its own means.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <conc/CancellationToken.hpp>

namespace Orvane::ProjectFileLister {

inline constexpr std::size_t quickOpenLimit = 50'000;
inline constexpr std::string_view ignoreFileName = ".orvaneignore";

// "rg" in the helpers folder beside the program, else the first "rg" on the
// search path; only an executable file counts.
std::optional<std::filesystem::path> ripgrepURL();
std::optional<std::filesystem::path> ripgrepURL(const std::filesystem::path& helpersFolder,
                                                std::string_view searchPath);

// The arguments after the program: five, and "--ignore-file .orvaneignore"
// when the root holds an entry of that name.
std::vector<std::string> arguments(const std::filesystem::path& root);

// Paths relative to `root`, the first `limit` in ripgrep's order, sorted by
// code point; nothing when ripgrep is absent, fails to start, exits with
// status 2 or the caller cancelled `cancel`. Blocks the calling thread.
std::optional<std::vector<std::string>> listFiles(const std::optional<std::filesystem::path>& ripgrep,
                                                  const std::filesystem::path& root, std::size_t limit,
                                                  const conc::CancellationToken& cancel = conc::CancellationToken());
// With ripgrepURL().
std::optional<std::vector<std::string>> listFiles(const std::filesystem::path& root, std::size_t limit,
                                                  const conc::CancellationToken& cancel = conc::CancellationToken());

}  // namespace Orvane::ProjectFileLister
