// The checkpoints of one agent session: a folder per checkpoint, numbered
// from 1, holding a manifest and byte-for-byte copies of the project files
// as they were before the agent changed them; and reading them back: the
// files that differ from their saved state, the user's own later changes
// (conflicts), rewinding to a checkpoint and reverting single files. Every
// operation holds the store's one lock for its whole run; nothing is cached,
// the folder is the only truth.
#pragma once

#include <AgentKit/checkpoints/CheckpointManifest.hpp>
#include <AgentKit/diff/UnifiedDiff.hpp>
#include <AgentKit/project/ProjectRoot.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace AgentKit {

struct RewindConflict {
  std::string relPath;
  std::string reason;  // one of the three texts below
  bool operator==(const RewindConflict&) const = default;

  static constexpr const char* changed = "changed since the agent edited it";
  static constexpr const char* recreated = "re-created since the agent deleted it";
  static constexpr const char* deleted = "deleted since the agent changed it";
};

struct ChangedFile {
  enum class Kind { created, edited, deleted };
  std::string relPath;
  Kind kind = Kind::edited;
  std::int64_t firstCheckpoint = 0;
  std::int64_t added = 0;
  std::int64_t removed = 0;
  bool isBinary = false;
  bool operator==(const ChangedFile&) const = default;
};

struct RewindResult {
  std::vector<std::string> restored;
  std::vector<std::string> deleted;
  std::vector<RewindConflict> conflicts;
  bool operator==(const RewindResult&) const = default;
};

// The line diff of one file between its saved and its current content;
// nothing when either side is larger than 1,048,576 bytes or not text.
std::optional<UnifiedDiff> checkpointDiff(const std::string& path, const std::optional<std::string>& before,
                                          const std::optional<std::string>& after, bool existed);

class CheckpointStore {
 public:
  struct Retention {
    std::int64_t maxCount = 50;
    std::int64_t maxBytes = 524'288'000;
    static Retention standard() { return {}; }
  };

  // Creates the session folder and removes staging folders older than a
  // day. Throws std::filesystem::filesystem_error when the folder cannot be
  // made.
  CheckpointStore(std::filesystem::path directory, ProjectRoot root, Retention retention = Retention::standard());

  // `base` / "checkpoints" (or "private-checkpoints") / session.
  static std::filesystem::path directory(const std::filesystem::path& base, const std::string& session, bool isPrivate);

  const std::filesystem::path& directory() const { return directory_; }
  const ProjectRoot& root() const { return root_; }
  Retention retention;

  std::vector<CheckpointManifest> list() const;
  std::optional<CheckpointManifest> manifest(std::int64_t seq) const;
  std::filesystem::path manifestURL(std::int64_t seq) const;
  std::int64_t begin(const std::string& label);
  void writeManifest(const CheckpointManifest& manifest);
  // Copies the file (streamed, hashed on the way) into checkpoint `seq`
  // unless the checkpoint already holds the path; a missing file is recorded
  // as not existing. Throws std::filesystem::filesystem_error (no such file
  // when the checkpoint's manifest is gone) or std::system_error.
  void capture(const std::string& relPath, std::int64_t seq);
  // The same with content given (a shell command's snapshot).
  void record(const std::string& relPath, std::int64_t seq, const std::optional<std::string>& content,
              std::optional<int> mode);
  void recordAfter(const std::string& relPath, std::int64_t seq);
  std::vector<std::int64_t> prune();
  void removeAll();
  void removeStalePendingFolders();

  // Rewind and review.
  std::vector<ChangedFile> changedFiles(std::int64_t since, bool all) const;
  std::optional<UnifiedDiff> diff(const std::string& relPath, std::int64_t since, bool all) const;
  std::vector<RewindConflict> conflicts(std::int64_t since) const;
  std::optional<RewindConflict> conflict(const std::string& relPath) const;
  RewindResult rewind(std::int64_t to, bool overwrite);
  RewindResult rewindFiles(const std::vector<std::string>& relPaths, bool overwrite);
  RewindResult rewindFile(const std::string& relPath, bool overwrite) { return rewindFiles({relPath}, overwrite); }

  // Runs `body` holding the lock (the session's recording of a command's
  // changes); `body` must not call the store's operations, which take the
  // lock themselves (recordAfter included).
  template <class Body>
  auto locked(Body&& body) const {
    std::lock_guard guard(mutex_);
    return body();
  }

 private:
  using Entry = std::pair<CheckpointManifest, CheckpointManifest::File>;
  std::vector<CheckpointManifest> listUnlocked() const;
  std::optional<CheckpointManifest> manifestUnlocked(std::int64_t seq) const;
  void writeManifestUnlocked(const CheckpointManifest& manifest);
  // `save` writes the copy to the given file and gives its hash and size;
  // nothing to save records a missing file.
  using SaveCopy = std::function<std::pair<std::string, std::int64_t>(const std::filesystem::path& blob)>;
  void recordUnlocked(const std::string& relPath, std::int64_t seq, const SaveCopy& save, std::optional<int> mode);
  std::vector<std::pair<std::string, Entry>> firstEntries(const std::vector<CheckpointManifest>& manifests) const;
  std::optional<std::string> savedContent(const CheckpointManifest& manifest,
                                          const CheckpointManifest::File& file) const;
  std::optional<std::string> currentContent(const std::string& relPath) const;
  std::optional<std::string> currentHash(const std::string& relPath) const;
  std::optional<ChangedFile> changedFile(const std::string& relPath, const CheckpointManifest& manifest,
                                         const CheckpointManifest::File& file) const;
  std::vector<RewindConflict> conflictsIn(const std::vector<CheckpointManifest>& manifests,
                                          const std::optional<std::string>& relPath) const;
  // Puts one path back to its saved state; gives true when it restored a
  // copy, false when it deleted something, nothing when there was nothing.
  std::optional<bool> putBack(const std::string& relPath, const CheckpointManifest& manifest,
                              const CheckpointManifest::File& file);
  std::filesystem::path folder(std::int64_t seq) const;
  std::optional<std::filesystem::path> blobPath(std::int64_t seq, const std::optional<std::string>& blob) const;

  std::filesystem::path directory_;
  ProjectRoot root_;
  mutable std::mutex mutex_;
};

}  // namespace AgentKit
