// A project's file paths, made by one walk (so the agent's ignore rules
// apply) and ranked against what the user types: hits on the file name before
// hits elsewhere in the path. Shared between threads; its owner decides when
// to refresh.
#pragma once

#include <AgentKit/project/ProjectRoot.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace AgentKit {

class FileIndex {
 public:
  explicit FileIndex(ProjectRoot root) : root_(std::move(root)) {}
  const ProjectRoot& root() const { return root_; }

  // Walks the project now and keeps the first `limit` files in walk order,
  // sorted by code points.
  std::vector<std::string> refresh(std::int64_t limit);
  // The cached paths; the first call on a new index refreshes with 20000.
  std::vector<std::string> paths();
  std::optional<std::chrono::system_clock::time_point> lastIndexed();

  // At most `limit` paths ranked against the query: the name equal to it,
  // beginning with it, containing it, then the path containing it, then its
  // characters in order; shorter paths first among equal scores.
  static std::vector<std::string> matches(std::string_view query, const std::vector<std::string>& paths,
                                          std::size_t limit);

 private:
  ProjectRoot root_;
  std::mutex lock_;
  std::vector<std::string> cachedPaths_;
  std::optional<std::chrono::system_clock::time_point> lastIndexed_;
};

}  // namespace AgentKit
