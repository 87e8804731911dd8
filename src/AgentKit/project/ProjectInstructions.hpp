// The project's standing instructions for coding agents ("AGENTS.md", else
// "CLAUDE.md" at its top), cut to a budget of 4,000 estimated tokens and kept
// until the file changes, so a turn's prompt does not read the disk each time.
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include <AgentKit/project/ProjectRoot.hpp>

namespace AgentKit {

class ProjectInstructions {
 public:
  struct Loaded {
    std::string filename;
    std::string content;
    int estimatedTokens = 0;
    bool wasTruncated = false;
    bool operator==(const Loaded&) const = default;
  };

  static constexpr std::array<const char*, 2> fileNames{"AGENTS.md", "CLAUDE.md"};
  static constexpr std::size_t maxCharacters = 16000;
  static constexpr const char* truncationNote = "\n\n[Truncated at 4,000 token cap]";
  // The most that is read of a file: far more than 16,000 characters need,
  // so a huge file costs no more than a small one.
  static constexpr std::size_t maxReadBytes = 512 * 1024;

  explicit ProjectInstructions(ProjectRoot root) : root_(std::move(root)) {}

  // The current instructions, or nothing when the project has none that can
  // be used. Never fails; safe from any thread.
  std::optional<Loaded> load();

  // How many times the file was read (for tests of the cache).
  std::size_t readCount() const;

 private:
  ProjectRoot root_;
  mutable std::mutex lock_;
  std::optional<std::string> cachedPath_;
  std::optional<timespec> cachedMtime_;
  std::optional<Loaded> cachedValue_;
  std::size_t reads_ = 0;
};

}  // namespace AgentKit
