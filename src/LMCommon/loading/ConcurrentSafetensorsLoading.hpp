// Reads an ordered list of .safetensors files into one tensor map on all
// cores. Only the headers are read up front; large files are cut into pieces
// of about equal byte size along tensor boundaries, and each piece is made
// resident by its own worker. Arrays look into the file maps: nothing is copied.
#pragma once

#include <arrays/Array.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace LMCommon {

// One tensor of a file header: its key and the length of its data.
struct SafetensorSpan {
  std::string name;
  std::int64_t byteCount = 0;

  // A header that is not in the expected form. Planning catches it and reads
  // such a file whole, so that the array reader reports the real fault.
  struct Malformed : std::exception {
    const char* what() const noexcept override { return "malformed safetensors header"; }
  };

  friend bool operator==(const SafetensorSpan&, const SafetensorSpan&) = default;
};

// One unit of parallel work: a file (by its position in the caller's list)
// and the tensors to read from it; no names means the whole file.
struct WorkItem {
  std::size_t file = 0;
  std::filesystem::path url;
  std::optional<std::vector<std::string>> names;

  friend bool operator==(const WorkItem&, const WorkItem&) = default;
};

struct LoadedSafetensors {
  std::map<std::string, arrays::Array> weights;
  std::map<std::string, std::string> metadata;
};

// The shared result of one concurrent read; workers store into it under the
// lock, and the first error recorded wins.
class ConcurrentLoadState {
 public:
  explicit ConcurrentLoadState(std::size_t fileCount);

  // Merges `arrays` into the file's map (a name already there takes the new
  // array) and sets the file's metadata.
  void store(std::size_t file, std::map<std::string, arrays::Array> arrays,
             std::map<std::string, std::string> metadata);
  // Keeps `error` unless an error is stored already.
  void recordError(std::exception_ptr error);
  // Throws the first recorded error; otherwise the files' maps merged in file
  // order (a later file wins a name) and the first non-empty metadata.
  LoadedSafetensors result();

 private:
  std::mutex lock_;
  std::vector<std::map<std::string, arrays::Array>> perFile_;
  std::vector<std::map<std::string, std::string>> perFileMetadata_;
  std::exception_ptr firstError_;
};

// Header lengths above this make a header malformed.
inline constexpr std::uint64_t kMaxSafetensorsHeaderLength = std::uint64_t{1} << 29;
// Pieces are never planned smaller than this.
inline constexpr std::int64_t kMinimumPieceBytes = std::int64_t{1} << 28;

// The tensors of one file's header in ascending order of start offset.
// Throws std::system_error when the file cannot be opened or read, the
// JSON parser's error for invalid JSON, and SafetensorSpan::Malformed.
std::vector<SafetensorSpan> readSafetensorSpans(const std::filesystem::path& url);

// Cuts the counts into at most `parts` contiguous, non-empty half-open index
// ranges of about equal byte sums that together cover every count once.
std::vector<std::pair<std::size_t, std::size_t>> balancedRanges(const std::vector<std::int64_t>& byteCounts,
                                                                std::size_t parts);

// The processor cores this process may run on (at least 1).
std::size_t activeProcessorCount();
// Workers planned for: the active cores, kept within 4 to 16.
std::size_t plannedWorkerCount(std::size_t activeCores);
// Size of one piece: the total over the workers, at least kMinimumPieceBytes.
std::int64_t targetPieceBytes(std::int64_t totalBytes, std::size_t activeCores);

// Plans the work items of files whose headers are already read (none for a
// file whose header could not be read), grouped by file in input order.
std::vector<WorkItem> planWorkItems(const std::vector<std::filesystem::path>& urls,
                                    const std::vector<std::optional<std::vector<SafetensorSpan>>>& spans,
                                    std::size_t activeCores);
// Reads every header (one after the other) and plans; never throws for a bad
// header.
std::vector<WorkItem> makeWorkItems(const std::vector<std::filesystem::path>& urls,
                                    std::size_t activeCores = activeProcessorCount());

// Runs body(0) .. body(count - 1) on up to `threads` threads (the caller's
// among them) and returns when all have finished. `body` must not throw.
void parallelApply(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& body);

// Faults in every page of arrays that look into a file map, so no later read
// waits on the disk. Arrays in allocated memory are resident already.
void makeResident(const std::vector<arrays::Array>& arrays);

// Runs planned items on up to `threads` threads into a state of `fileCount`
// files and returns its result.
LoadedSafetensors readWorkItems(const std::vector<WorkItem>& items, std::size_t fileCount, std::size_t threads);

// Reads all files in parallel. A tensor name found in several files takes
// the array of the later file; the metadata is the first non-empty header
// metadata. Throws the first reading error after every item has finished.
LoadedSafetensors loadSafetensorsConcurrently(const std::vector<std::filesystem::path>& urls,
                                              std::size_t activeCores = activeProcessorCount());

}  // namespace LMCommon
