/*
 * Builds a GGUFModelInfo from a model file's header, its sibling files on disk and its file name.
 * inspect finds the shards first, reads the metadata from the first one, refuses projectors and
 * adapters, then fills in sizes, layer layout, parameter counts and template answers. The
 * GGUFModelInfo methods derive labels, the kind of model and the memory profile from those stored
 * fields without going back to disk. Missing metadata leaves an optional field empty instead of
 * failing.
 */
#include <StorageKit/GGUFInspector.hpp>

#include <textcoding/AsciiText.hpp>

#include <algorithm>
#include <system_error>

#include <OrvaneCore/ids/GGUFFilename.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <StorageKit/ChatTemplateProbe.hpp>
#include <StorageKit/HashCombine.hpp>

namespace StorageKit {

namespace fs = std::filesystem;

namespace {

// Only the haystack is folded, so the needle must already be in lower case.
bool containsFolded(const std::string& haystack, std::string_view needle) {
  return textcoding::asciiLowercased(haystack).find(needle) != std::string::npos;
}

// A key that holds something other than a string counts as missing.
std::optional<std::string> stringValue(const GGUFMetadata& metadata, const std::string& key) {
  auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  if (auto s = std::get_if<std::string>(&it->second.value)) return *s;
  return std::nullopt;
}

}  // namespace

// The numbers have gaps: 4 to 6 and 33 to 35 have no entry, so name() gives nothing for them and
// quantLabel turns to the file name.
const std::vector<std::pair<std::int64_t, std::string>>& GGUFFileType::names() {
  static const std::vector<std::pair<std::int64_t, std::string>> table{
      {0, "F32"},     {1, "F16"},     {2, "Q4_0"},       {3, "Q4_1"},    {7, "Q8_0"},     {8, "Q5_0"},
      {9, "Q5_1"},    {10, "Q2_K"},   {11, "Q3_K_S"},    {12, "Q3_K_M"}, {13, "Q3_K_L"},  {14, "Q4_K_S"},
      {15, "Q4_K_M"}, {16, "Q5_K_S"}, {17, "Q5_K_M"},    {18, "Q6_K"},   {19, "IQ2_XXS"}, {20, "IQ2_XS"},
      {21, "Q2_K_S"}, {22, "IQ3_XS"}, {23, "IQ3_XXS"},   {24, "IQ1_S"},  {25, "IQ4_NL"},  {26, "IQ3_S"},
      {27, "IQ3_M"},  {28, "IQ2_S"},  {29, "IQ2_M"},     {30, "IQ4_XS"}, {31, "IQ1_M"},   {32, "BF16"},
      {36, "TQ1_0"},  {37, "TQ2_0"},  {38, "MXFP4_MOE"},
  };
  return table;
}

std::optional<std::string> GGUFFileType::name(std::int64_t fileType) {
  for (const auto& [number, name] : names())
    if (number == fileType) return name;
  return std::nullopt;
}

const std::vector<std::string>& GGUFInspector::preferredProjectorQuants() {
  static const std::vector<std::string> quants{"F16", "BF16", "Q8_0"};
  return quants;
}

// Joins the architecture and the key with a dot: "llama" and "block_count" look up
// "llama.block_count". Without an architecture there is no key to look up.
std::optional<std::int64_t> GGUFInspector::archInteger(const std::string& key,
                                                       const std::optional<std::string>& architecture,
                                                       const GGUFMetadata& metadata) {
  if (!architecture) return std::nullopt;
  auto it = metadata.find(*architecture + "." + key);
  if (it == metadata.end()) return std::nullopt;
  return it->second.largestInteger();
}

// Gives 0 when the path cannot be resolved or measured, so an unreadable shard adds nothing to a
// sum.
std::uint64_t GGUFInspector::fileSize(const fs::path& file) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(file, ec);
  if (ec) return 0;
  const auto size = fs::file_size(resolved, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

// The result is never empty, which inspect relies on when it takes the front. Given any shard of a
// split model, it lists the whole set in index order and leaves out absent files: with a total of
// 3 and the second missing, it returns the first and third.
std::vector<fs::path> GGUFInspector::shardURLs(const fs::path& file) {
  auto shard = OrvaneCore::GGUFFilename::shard(file.filename().string());
  if (!shard) return {file};
  std::vector<fs::path> found;
  const fs::path folder = file.parent_path();
  for (int index = 1; index <= shard->total; ++index) {
    fs::path candidate = folder / OrvaneCore::GGUFFilename::shardFileName(shard->base, index, shard->total);
    std::error_code ec;
    if (fs::exists(candidate, ec)) found.push_back(std::move(candidate));
  }
  if (found.empty()) return {file};
  return found;
}

std::optional<fs::path> GGUFInspector::projectorURL(const fs::path& modelFile) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  // A bare file name has an empty parent path, which cannot be listed, so the current folder
  // stands in for it.
  fs::directory_iterator it(modelFile.parent_path().empty() ? fs::path(".") : modelFile.parent_path(), ec);
  if (ec) return std::nullopt;
  const std::string ownName = modelFile.filename().string();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string name = it->path().filename().string();
    const std::string lower = textcoding::asciiLowercased(name);
    if (name == ownName || !lower.ends_with(".gguf") || lower.find("mmproj") == std::string::npos) continue;
    candidates.push_back(it->path());
  }
  if (candidates.empty()) return std::nullopt;
  // Directory order is unspecified; sorting by name makes both choices below repeatable.
  std::sort(candidates.begin(), candidates.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
  // The quantization is the outer loop, so an F16 projector wins over a BF16 one even when the
  // latter sorts first. Among equals the first by name is taken.
  for (const auto& quant : preferredProjectorQuants())
    for (const auto& c : candidates)
      if (OrvaneCore::GGUFFilename::quantization(c.filename().string()) == quant) return c;
  const fs::path* smallest = nullptr;
  std::uint64_t smallestSize = 0;
  for (const auto& c : candidates) {
    const auto size = fileSize(c);
    // The strict comparison keeps the earlier name when sizes are equal. There is at least one
    // candidate here, so `smallest` is set by the end of the loop.
    if (!smallest || size < smallestSize) {
      smallest = &c;
      smallestSize = size;
    }
  }
  return *smallest;
}

// Throws when the header cannot be read even without its tensors, and for projectors and adapters.
// Trouble with the later shards or the projector search does not stop it.
GGUFModelInfo GGUFInspector::inspect(const fs::path& file) {
  const auto shards = shardURLs(file);
  GGUFModelInfo info;
  // The first shard found stands for the whole model, so opening a later shard of a complete set
  // gives the same url and metadata.
  info.url = shards.front();

  // A damaged tensor directory should not hide the metadata.
  GGUFHeader header;
  try {
    header = GGUFReader::readHeader(info.url, true);
  } catch (...) {
    // Nothing catches a failure of this second attempt; it goes to the caller.
    header = GGUFReader::readHeader(info.url, false);
  }
  const auto& metadata = header.metadata;

  const auto generalType = stringValue(metadata, "general.type");
  // A file that names no type compares unequal here and below, and so is accepted as a model.
  if (generalType == "mmproj")
    throw OrvaneCore::UserFacingError::modelFileUnreadable(
        "this is a vision projector (mmproj), not a model. Open the main model file instead.");
  if (generalType == "adapter")
    throw OrvaneCore::UserFacingError::modelFileUnreadable(
        "this is a LoRA adapter, not a model. Open a full model file instead.");

  info.architecture = stringValue(metadata, "general.architecture");
  // Only the model's own shards are added up; the projector's size is kept apart in mmprojBytes.
  for (const auto& shard : shards) info.weightsBytes += fileSize(shard);
  info.mmprojURL = projectorURL(info.url);

  const auto& arch = info.architecture;
  info.blockCount = archInteger("block_count", arch, metadata);
  std::optional<GGUFKVLayout> layout;
  // Both values are needed to work out a layout. Without one, the layer and sliding-window fields
  // keep their defaults.
  if (arch && info.blockCount) layout = SlidingWindowRules::kvLayout(*arch, *info.blockCount, metadata);
  if (layout) {
    info.kvLayers = layout->kvLayers;
    info.recurrentLayers = layout->recurrentLayers;
    info.recurrentStateBytes = layout->recurrentStateBytes;
    info.swaKVHeads = layout->swaKVHeads;
    info.swaHeadDim = layout->swaHeadDim;
    info.slidingWindow = layout->slidingWindow;
  }

  // Moves only the tensor list out of the header, so the `metadata` reference above stays usable.
  std::vector<GGUFTensorInfo> tensors = std::move(header.tensors);
  // Starts at 1 because the tensors of shard 0 came with the header. The parameter counts below
  // therefore cover every shard that could be read.
  for (std::size_t i = 1; i < shards.size(); ++i) {
    try {
      auto more = GGUFReader::readHeader(shards[i], true);
      tensors.insert(tensors.end(), std::make_move_iterator(more.tensors.begin()),
                     std::make_move_iterator(more.tensors.end()));
    } catch (...) {
      // A damaged or unreadable further shard only loses its tensors.
    }
  }
  auto [total, active] = SlidingWindowRules::parameterCounts(tensors, archInteger("expert_count", arch, metadata),
                                                             archInteger("expert_used_count", arch, metadata));
  info.totalParams = total;
  info.activeParams = active;

  info.name = stringValue(metadata, "general.name");
  info.headCount = archInteger("attention.head_count", arch, metadata);
  // A head count from the layout takes precedence over the plain metadata value.
  info.headCountKV =
      layout && layout->kvHeads ? layout->kvHeads : archInteger("attention.head_count_kv", arch, metadata);
  info.embeddingLength = archInteger("embedding_length", arch, metadata);
  info.keyLength = archInteger("attention.key_length", arch, metadata);
  info.contextLength = archInteger("context_length", arch, metadata);
  // Tests only that the key is present. If its value is not a string, this is true while both
  // template answers below are false.
  info.hasChatTemplate = metadata.contains("tokenizer.chat_template");
  const auto templateText = stringValue(metadata, "tokenizer.chat_template");
  info.templateSupportsTools = ChatTemplateProbe::supportsTools(templateText);
  info.templateHasThinkingToggle = ChatTemplateProbe::hasThinkingToggle(templateText);
  if (auto it = metadata.find("general.file_type"); it != metadata.end()) info.fileType = it->second.intValue();
  info.mmprojBytes = info.mmprojURL ? fileSize(*info.mmprojURL) : 0;
  info.poolingType = archInteger("pooling_type", arch, metadata);
  // Counts the files found, not the total stated in the file name, so an incomplete set gives a
  // lower number.
  info.shardCount = static_cast<std::int64_t>(shards.size());
  return info;
}

bool GGUFModelInfo::isRerankerModel() const {
  return containsFolded(url.filename().string(), "rerank") || (name && containsFolded(*name, "rerank"));
}

// Rerankers are ruled out first because they can share an architecture with embedding models:
// "bert" in a file named "my-rerank.gguf" is a reranker only. After that the architecture, the
// pooling type and the names are tried in turn; a pooling type of 0 decides nothing and leaves it
// to the names.
bool GGUFModelInfo::isEmbeddingModel() const {
  if (isRerankerModel()) return false;
  if (architecture) {
    const auto arch = textcoding::asciiLowercased(*architecture);
    if (arch.find("bert") != std::string::npos || arch.find("embed") != std::string::npos) return true;
  }
  if (poolingType && *poolingType >= 1) return true;
  return containsFolded(url.filename().string(), "embed") || (name && containsFolded(*name, "embed"));
}

bool GGUFModelInfo::isSpeechModel() const {
  auto speech = [](const std::string& text) {
    const auto lower = textcoding::asciiLowercased(text);
    // The hyphens keep chance letter runs from matching: "my-tts.gguf" counts as speech,
    // "watts.gguf" does not.
    for (std::string_view marker : {"whisper", "-tts", "tts-", "-asr"})
      if (lower.find(marker) != std::string::npos) return true;
    return false;
  };
  return speech(url.filename().string()) || (name && speech(*name));
}

// The file type from the header comes first; the file name is asked only when that is missing or
// not in the table.
std::optional<std::string> GGUFModelInfo::quantLabel() const {
  if (fileType)
    if (auto n = GGUFFileType::name(*fileType)) return n;
  return OrvaneCore::GGUFFilename::quantization(url.filename().string());
}

// An explicit key length wins. Otherwise the embedding is divided among the heads, so 4096 over 32
// heads gives 128; the check for at least one head prevents a division by zero.
std::optional<std::int64_t> GGUFModelInfo::headDim() const {
  if (keyLength) return keyLength;
  if (embeddingLength && headCount && *headCount >= 1) return *embeddingLength / *headCount;
  return std::nullopt;
}

// A model named "Foo" with the label "Q4_K_M" shows as "Foo Q4_K_M". Without a name the file name
// is used, less its last extension only.
std::string GGUFModelInfo::displayName() const {
  if (name && !name->empty()) {
    auto label = quantLabel();
    return label ? *name + " " + *label : *name;
  }
  return url.stem().string();
}

// Needs the block count, a head count and a head size, and gives nothing if one is missing. When
// no separate key-value head count is known, the attention head count is used, as for a model
// whose heads each have their own keys and values.
std::optional<FitKit::ModelMemoryProfile> GGUFModelInfo::memoryProfile() const {
  const auto kvHeads = headCountKV ? headCountKV : headCount;
  const auto head = headDim();
  if (!blockCount || !kvHeads || !head) return std::nullopt;
  FitKit::ModelMemoryProfile p;
  p.weightsBytes = weightsBytes;
  p.layers = *blockCount;
  p.kvHeads = *kvHeads;
  p.headDim = *head;
  // Parameter counts become billions: 7,000,000,000 is stored as 7.0.
  if (totalParams) p.totalParamsB = static_cast<double>(*totalParams) / 1e9;
  if (activeParams) p.moeActiveParamsB = static_cast<double>(*activeParams) / 1e9;
  p.hasVisionProjector = mmprojURL.has_value();
  p.mmprojBytes = mmprojBytes;
  p.maxContext = contextLength;
  p.slidingWindow = slidingWindow;
  if (mmprojURL) p.visionFamily = FitKit::visionFamily(architecture);
  p.kvLayers = kvLayers;
  p.recurrentLayers = recurrentLayers;
  p.recurrentStateBytes = recurrentStateBytes;
  p.swaKVHeads = swaKVHeads;
  p.swaHeadDim = swaHeadDim;
  return p;
}

}  // namespace StorageKit

// Equal infos must hash equally, so a field may be added here only if equality compares it too.
// The sliding window and the projector path are first turned into plain values that can be hashed.
// Whether a window exists is hashed separately, so no window, entered as 0, is told apart from a
// window whose own hash happens to be 0.
std::size_t std::hash<StorageKit::GGUFModelInfo>::operator()(const StorageKit::GGUFModelInfo& i) const noexcept {
  using StorageKit::detail::hashAll;
  auto window =
      i.slidingWindow ? std::optional(std::pair(i.slidingWindow->tokens, i.slidingWindow->layers)) : std::nullopt;
  auto mmproj = i.mmprojURL ? std::optional(i.mmprojURL->native()) : std::nullopt;
  return hashAll(i.url.native(), i.architecture, i.name, i.blockCount, i.headCount, i.headCountKV, i.embeddingLength,
                 i.keyLength, i.contextLength, i.hasChatTemplate, i.templateSupportsTools, i.fileType, i.weightsBytes,
                 i.shardCount, mmproj, i.mmprojBytes, window ? hashAll(window->first, window->second) : std::size_t{0},
                 window.has_value(), i.totalParams, i.activeParams, i.templateHasThinkingToggle, i.poolingType,
                 i.kvLayers, i.recurrentLayers, i.recurrentStateBytes, i.swaKVHeads, i.swaHeadDim);
}
