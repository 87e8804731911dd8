// The interface of a caller-supplied downloader that fetches a repository's
// files by glob pattern, its progress reports, and the patterns a model load
// asks for. The helper itself loads models from local folders and has none.
#pragma once

#include <conc/Task.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

struct Progress {
  std::int64_t completedUnitCount = 0;
  std::int64_t totalUnitCount = 0;
  // 0 while the total is unknown.
  double fractionCompleted() const {
    return totalUnitCount > 0 ? static_cast<double>(completedUnitCount) / static_cast<double>(totalUnitCount) : 0.0;
  }
};

// May be called from any thread, also while the caller is busy elsewhere.
using ProgressHandler = std::function<void(const Progress&)>;

class Downloader {
 public:
  virtual ~Downloader() = default;
  // Returns a local folder holding the repository's files that match
  // `patterns`. `useLatest` means what the downloader makes of it.
  virtual conc::Task<std::filesystem::path> download(std::string id, std::optional<std::string> revision,
                                                     std::vector<std::string> patterns, bool useLatest,
                                                     ProgressHandler progressHandler) = 0;
};

// "*.json", "*.jinja".
const std::vector<std::string>& tokenizerDownloadPatterns();
// "*.safetensors", then the tokenizer patterns.
const std::vector<std::string>& modelDownloadPatterns();

}  // namespace LMCommon
