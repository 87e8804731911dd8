// A Hugging Face repository's files turned into downloadable variants (one
// group per GGUF file or set of shards, one for an MLX folder, vision
// projectors apart) and their fit on this machine before download.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CatalogKit/CatalogueFit.hpp>
#include <CatalogKit/HFModelConfig.hpp>
#include <CatalogKit/HFRepoDetail.hpp>
#include <OrvaneCore/ids/ModelFormat.hpp>

namespace CatalogKit {

struct HFFileGroup {
  std::string id;  // GGUF: the file's path or the shards' base path; MLX: the repository
  std::optional<std::string> quant;
  std::vector<HFSibling> files;
  bool isComplete = true;
  OrvaneCore::ModelFormat format = OrvaneCore::ModelFormat::gguf;

  // Sizes add up with missing sizes as 0, saturating.
  std::uint64_t totalBytes() const;
  // MLX: the .safetensors files only; GGUF: everything.
  std::uint64_t weightsBytes() const;
  bool isSharded() const { return format == OrvaneCore::ModelFormat::gguf && files.size() > 1; }
  bool isMLX() const { return format == OrvaneCore::ModelFormat::mlx; }
  std::string displayName() const;

  bool operator==(const HFFileGroup&) const = default;
};

namespace HFFileGrouper {

struct Grouped {
  std::vector<HFFileGroup> models;    // smallest first, then by id
  std::vector<HFSibling> projectors;  // smallest first
  bool operator==(const Grouped&) const = default;
};

Grouped groupGGUF(const std::vector<HFSibling>& files);
// Nothing without a top-level config.json and without .safetensors files.
std::optional<HFFileGroup> mlxGroup(const HFRepoDetail& detail);
// F16, then BF16, then Q8_0, else the smallest.
std::optional<HFSibling> preferredProjector(const std::vector<HFSibling>& projectors);
// A catalogue variant whose id is "hf:" and the repository (and the GGUF group's id).
CatalogueVariant variant(std::string_view repo, const HFFileGroup& group, const std::optional<HFSibling>& projector);

}  // namespace HFFileGrouper

namespace HFFit {

// The profile from the configuration when it gives layers, heads and head
// size; else a rough one from the parameter count or the weights.
std::pair<FitKit::ModelMemoryProfile, bool> profile(const HFFileGroup& group, const HFRepoDetail& detail,
                                                    const std::optional<HFModelConfig>& config,
                                                    const std::optional<HFSibling>& projector);
PreDownloadFit estimate(const HFFileGroup& group, const HFRepoDetail& detail,
                        const std::optional<HFModelConfig>& config, const HardwareKit::HardwareSnapshot& hardware,
                        const std::optional<HFSibling>& projector, std::int64_t expectedImages);
// From the name's parameter count (or an MLX repository's safetensors size);
// nothing without either.
std::optional<PreDownloadFit> roughEstimate(const HFModelSummary& summary, bool isMLX,
                                            const HardwareKit::HardwareSnapshot& hardware);

}  // namespace HFFit

}  // namespace CatalogKit
