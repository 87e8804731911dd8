/*
 * Sorts a repository's file listing into download groups, turns a chosen group into a catalogue
 * variant, and estimates how a group would run on given hardware. GGUF listings go through
 * groupGGUF, which also yields the projectors that preferredProjector picks from; MLX listings go
 * through mlxGroup. A group, with a projector if there is one, then feeds variant for the
 * catalogue entry and HFFit::estimate for the fit. Both estimates build a memory profile first and
 * end in fitOf, so they share its choice of context. The functions keep no state between calls.
 */
#include <CatalogKit/HFFileGroup.hpp>

#include <algorithm>
#include <map>

#include <FitKit/FitEstimator.hpp>
#include <FitKit/SpeedHint.hpp>
#include <OrvaneCore/ids/GGUFFilename.hpp>

namespace CatalogKit {

namespace {

using OrvaneCore::EngineID;
using OrvaneCore::ModelFormat;
namespace GGUFFilename = OrvaneCore::GGUFFilename;

// The builtin returns true when the sum wrapped, and the result is then pinned to the largest
// value. A wrapped total would make a huge group look tiny and sort first.
std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::string lowerFileName(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument's characters, so it must not outlive them. A name without
// a slash comes back whole.
std::string_view fileNameOf(std::string_view s) {
  auto slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

// An unknown size becomes 0 here, so a catalogue file cannot tell "unknown" from "empty".
CatalogueFile catalogueFile(const HFSibling& s) { return {s.path, s.size.value_or(0), s.sha256}; }

// The fit with the automatic context, else one estimate at 4096 tokens or
// the model's smaller limit.
PreDownloadFit fitOf(const FitKit::ModelMemoryProfile& profile, bool rough, EngineID engine,
                     const HardwareKit::HardwareSnapshot& hardware, std::int64_t images) {
  PreDownloadFit f;
  f.tokensPerSecond = FitKit::SpeedHint::estimate(profile, hardware, 0);
  f.isRoughEstimate = rough;
  // When a context is found, its result, context length and KV quantisation are taken together,
  // since the result was computed for that pair.
  if (auto a = FitKit::FitEstimator::autoContext(profile, hardware, engine, 0, images, 1)) {
    f.result = std::move(a->result);
    f.contextTokens = a->contextTokens;
    f.kvQuant = a->kvQuant;
    return f;
  }
  const std::int64_t first = FitKit::FitEstimator::contextCandidates.front();
  // A model limited to 2048 tokens is estimated at 2048, while one with a larger limit or none
  // gets the first candidate.
  f.contextTokens = profile.maxContext && *profile.maxContext < first ? *profile.maxContext : first;
  f.kvQuant = FitKit::FitEstimator::defaultKVQuant(hardware, engine);
  f.result = FitKit::FitEstimator::estimate(
      FitKit::FitRequest{profile, f.contextTokens, f.kvQuant, engine, hardware, 0, 1, images, 0});
  return f;
}

}  // namespace

std::uint64_t HFFileGroup::totalBytes() const {
  std::uint64_t sum = 0;
  for (const auto& f : files) sum = saturatingSum(sum, f.size.value_or(0));
  return sum;
}

// An MLX group also holds the configuration and other small files of the folder, which count
// towards the download but not the weights. The extension is compared without regard to case.
std::uint64_t HFFileGroup::weightsBytes() const {
  if (!isMLX()) return totalBytes();
  std::uint64_t sum = 0;
  for (const auto& f : files)
    if (lowerFileName(f.path).ends_with(".safetensors")) sum = saturatingSum(sum, f.size.value_or(0));
  return sum;
}

std::string HFFileGroup::displayName() const { return std::string(fileNameOf(id)); }

HFFileGrouper::Grouped HFFileGrouper::groupGGUF(const std::vector<HFSibling>& files) {
  Grouped out;
  // Shards are collected by base path first because the listing may give them in any order or
  // mixed with other sets. The ordered map also makes the later walk independent of the listing.
  std::map<std::string, std::vector<std::pair<GGUFFilename::Shard, HFSibling>>> shards;
  for (const auto& f : files) {
    if (!lowerFileName(f.path).ends_with(".gguf")) continue;
    // This test comes before the shard test, so a projector never ends up among the models. It
    // looks at the file name alone; a folder with "mmproj" in its name does not count.
    if (lowerFileName(fileNameOf(f.path)).find("mmproj") != std::string::npos) {
      out.projectors.push_back(f);
      continue;
    }
    if (auto shard = GGUFFilename::shard(f.path)) {
      shards[shard->base].emplace_back(*shard, f);
    } else {
      out.models.push_back({f.path, GGUFFilename::quantization(f.path), {f}, true, ModelFormat::gguf});
    }
  }
  // A projector of unknown size sorts as 0 and so comes first; equal sizes keep their listing
  // order.
  std::stable_sort(out.projectors.begin(), out.projectors.end(),
                   [](const HFSibling& a, const HFSibling& b) { return a.size.value_or(0) < b.size.value_or(0); });
  for (auto& [base, entries] : shards) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first.index < b.first.index; });
    // A set is complete when the number of files equals the total named by its first shard and the
    // sorted indexes run 1, 2, 3 without gap or repeat. With a total of 3, shards 1 and 3 fail on
    // the count, and shards 1, 1, 3 pass the count but fail at the second position, where 2 is
    // expected. The entries are never empty, as a base enters the map together with its first
    // shard.
    bool complete = entries.front().first.total == static_cast<int>(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
      complete = complete && entries[i].first.index == static_cast<int>(i + 1);
    HFFileGroup g{base, GGUFFilename::quantization(base), {}, complete, ModelFormat::gguf};
    for (const auto& e : entries) g.files.push_back(e.second);
    out.models.push_back(std::move(g));
  }
  std::stable_sort(out.models.begin(), out.models.end(), [](const HFFileGroup& a, const HFFileGroup& b) {
    // The id breaks ties, so groups of equal size keep a fixed order.
    if (a.totalBytes() != b.totalBytes()) return a.totalBytes() < b.totalBytes();
    return a.id < b.id;
  });
  return out;
}

// Either a configuration or weights is enough for a group to be returned, but it is marked
// complete only with both. The configuration must be at the top level, while weights may lie in
// subfolders.
std::optional<HFFileGroup> HFFileGrouper::mlxGroup(const HFRepoDetail& detail) {
  std::vector<HFSibling> files;
  for (const auto& f : detail.siblings)
    if (f.path != ".gitattributes" && f.path != "README.md") files.push_back(f);
  // Sorting by path makes two groups with the same files compare equal whatever order the listing
  // had.
  std::stable_sort(files.begin(), files.end(), [](const HFSibling& a, const HFSibling& b) { return a.path < b.path; });
  const bool hasConfig =
      std::any_of(files.begin(), files.end(), [](const HFSibling& f) { return f.path == "config.json"; });
  const bool hasWeights = std::any_of(
      files.begin(), files.end(), [](const HFSibling& f) { return lowerFileName(f.path).ends_with(".safetensors"); });
  if (!hasConfig && !hasWeights) return std::nullopt;
  std::optional<std::string> quant;
  if (detail.config && detail.config->quantizationBits)
    quant = std::to_string(*detail.config->quantizationBits) + "bit";
  return HFFileGroup{detail.id, quant, std::move(files), hasConfig && hasWeights, ModelFormat::mlx};
}

std::optional<HFSibling> HFFileGrouper::preferredProjector(const std::vector<HFSibling>& projectors) {
  if (projectors.empty()) return std::nullopt;
  // The tag loop is the outer one, so a better tag wins over an earlier position in the list.
  for (const char* tag : {"F16", "BF16", "Q8_0"})
    for (const auto& p : projectors)
      if (GGUFFilename::quantization(fileNameOf(p.path)) == tag) return p;
  // The first entry stands until a strictly smaller one appears, so ties go to the earlier file,
  // and so does a list without any sizes.
  const HFSibling* best = &projectors.front();
  for (const auto& p : projectors) {
    // A missing size counts as larger than any size.
    const bool smaller = p.size && (!best->size || *p.size < *best->size);
    if (smaller) best = &p;
  }
  return *best;
}

// For repository "owner/repo" the id is "hf:owner/repo" with MLX and "hf:owner/repo/model.gguf"
// for a GGUF group with id "model.gguf". The group id keeps several variants of one repository
// apart. A projector passed with an MLX group is ignored.
CatalogueVariant HFFileGrouper::variant(std::string_view repo, const HFFileGroup& group,
                                        const std::optional<HFSibling>& projector) {
  CatalogueVariant v;
  const bool mlx = group.isMLX();
  v.id = "hf:" + std::string(repo) + (mlx ? "" : "/" + group.id);
  v.engine = mlx ? "mlx" : "llama.cpp";
  v.format = mlx ? "mlx" : "gguf";
  v.quant = group.quant;
  v.hfRepo = std::string(repo);
  for (const auto& f : group.files) v.files.push_back(catalogueFile(f));
  if (!mlx && projector) v.mmproj = catalogueFile(*projector);
  if (mlx) v.weightsBytes = group.weightsBytes();
  return v;
}

std::pair<FitKit::ModelMemoryProfile, bool> HFFit::profile(const HFFileGroup& group, const HFRepoDetail& detail,
                                                           const std::optional<HFModelConfig>& config,
                                                           const std::optional<HFSibling>& projector) {
  const std::uint64_t weights = group.weightsBytes();
  std::optional<double> params;
  // Parameter counts are turned into billions, so 7000000000 becomes 7.0. The GGUF total takes
  // precedence over the safetensors count.
  if (detail.gguf && detail.gguf->total) {
    params = static_cast<double>(*detail.gguf->total) / 1e9;
  } else if (detail.safetensorsParams) {
    params = static_cast<double>(*detail.safetensorsParams) / 1e9;
  }
  // The configuration's context length wins over the one from the GGUF details.
  std::optional<std::int64_t> context = config ? config->effectiveContextLength() : std::nullopt;
  if (!context && detail.gguf) context = detail.gguf->contextLength;

  FitKit::ModelMemoryProfile p;
  bool rough = true;
  // The three dimensions are needed together; if one is missing, the others are dropped and the
  // parametric profile is used. The returned flag is true in that case.
  if (config && config->effectiveLayers() && config->effectiveKVHeads() && config->effectiveHeadDim()) {
    p.weightsBytes = weights;
    p.layers = *config->effectiveLayers();
    p.kvHeads = *config->effectiveKVHeads();
    p.headDim = *config->effectiveHeadDim();
    p.totalParamsB = params;
    p.maxContext = context;
    if (auto layout = config->kvLayout()) p.apply(*layout);
    rough = false;
  } else {
    p = ParametricProfile::profile(weights, params, context);
  }
  // MLX takes vision from the configuration, GGUF from the presence of a projector, whose unknown
  // size adds 0 bytes.
  if (group.isMLX()) {
    if (config && config->hasVision()) p.visionFamily = FitKit::visionFamily(config->modelType);
  } else if (projector) {
    p.hasVisionProjector = true;
    p.mmprojBytes = projector->size.value_or(0);
    p.visionFamily = FitKit::visionFamily(detail.gguf ? detail.gguf->architecture : std::nullopt);
  }
  return {p, rough};
}

PreDownloadFit HFFit::estimate(const HFFileGroup& group, const HFRepoDetail& detail,
                               const std::optional<HFModelConfig>& config,
                               const HardwareKit::HardwareSnapshot& hardware, const std::optional<HFSibling>& projector,
                               std::int64_t expectedImages) {
  auto [p, rough] = profile(group, detail, config, projector);
  return fitOf(p, rough, group.isMLX() ? EngineID::mlx : EngineID::llamaCpp, hardware, expectedImages);
}

// The safetensors size is used for MLX only, since it describes unquantised or differently
// quantised files when the download is a GGUF. Otherwise the weights are derived from the
// parameter count in the name.
std::optional<PreDownloadFit> HFFit::roughEstimate(const HFModelSummary& summary, bool isMLX,
                                                   const HardwareKit::HardwareSnapshot& hardware) {
  std::uint64_t weights = 0;
  const auto params = summary.paramsB();
  if (isMLX && summary.safetensorsBytes) {
    weights = *summary.safetensorsBytes;
  } else if (params) {
    // Billions of parameters times bits per weight, divided by 8, gives bytes: at 4 bits, 7
    // billion parameters would be 3.5e9 bytes.
    const double bytes = *params * 1e9 * ParametricProfile::bitsPerWeight / 8;
    // The bound is 2 to the power 64. Converting a double that large to a 64-bit integer is
    // undefined, so it is clamped before the cast.
    weights = bytes >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(bytes);
  } else {
    return std::nullopt;
  }
  auto p = ParametricProfile::profile(weights, params, std::nullopt);
  return fitOf(p, true, isMLX ? EngineID::mlx : EngineID::llamaCpp, hardware, 0);
}

}  // namespace CatalogKit
