/*
 * Does the file work of a conversion: refuses unsuitable sources and output folders, copies side
 * files, splits the weights into shards and records the quantisation in config.json. The checks
 * are meant to run before prepareOutputDirectoryForModelConversion, which can delete an existing
 * folder. Shard ranges are index pairs into the caller's array list, so sizes, ranges and file
 * names must keep that list's order. The shards are written first and the index after them, while
 * config.json is edited in the output folder, where the copying step has placed it.
 */
#include <LMCommon/conversion/ModelConversionFiles.hpp>

#include <LMCommon/adapters/WholeFile.hpp>
#include <LMCommon/json/JSON5Reader.hpp>

#include <arrays/Safetensors.hpp>
#include <jsontext/Parse.hpp>
#include <sys/FileUtil.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#include <unistd.h>

namespace LMCommon {

namespace fs = std::filesystem;

namespace {

// 100 MiB, the longest header that is read into memory to look for quantised weights.
constexpr std::uint64_t maximumCheckedHeaderLength = 104857600;
constexpr const char* indexFileName = "model.safetensors.index.json";

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for non-ASCII bytes.
std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The length test must come first, or the subtraction would wrap round for a text shorter than the
// suffix.
bool nameEndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The folder's entries in listing order, hidden ones left out; a listing
// failure is thrown.
std::vector<fs::directory_entry> visibleEntries(const fs::path& folder) {
  std::vector<fs::directory_entry> entries;
  // With position 0, rfind can match only at the start of the name, so this tests for a leading
  // dot.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder))
    if (entry.path().filename().string().rfind('.', 0) != 0) entries.push_back(entry);
  return entries;
}

// Links resolved (the nearest existing ancestor for a path that does not
// exist yet) and the result normalised.
fs::path resolvedPath(const fs::path& path) { return fs::weakly_canonical(fs::absolute(path)).lexically_normal(); }

// Compares whole components rather than characters: /a/b/c begins with /a/b, but /a/bc does not.
bool beginsWithComponents(const fs::path& path, const fs::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p) {
    if (q->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *q) return false;
  }
  return true;
}

// "." and ".." removed, no trailing separator; links are not resolved.
fs::path standardized(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // Normalising keeps a trailing separator as an empty last component, so "a/b/" becomes "a/b"
  // here and compares equal to a path written without it.
  if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();
  return normal;
}

// True for equal paths and for either one lying inside the other.
bool overlaps(const fs::path& a, const fs::path& b) { return beginsWithComponents(a, b) || beginsWithComponents(b, a); }

nlohmann::json quantizationObject(const AppliedQuantization& q) {
  return {{"bits", q.bits}, {"group_size", q.groupSize}, {"mode", std::string(arrays::quantizationModeName(q.mode))}};
}

}  // namespace

// The same file types appear as extensions in copyModelConversionSidecarFiles; a type added only
// here would be downloaded but not copied to the output.
const std::vector<std::string>& modelConversionSidecarPatterns() {
  static const std::vector<std::string> patterns{"*.json",  "*.jsonl",    "*.jinja", "*.txt",
                                                 "*.model", "*.tiktoken", "*.py"};
  return patterns;
}

const std::vector<std::string>& modelConversionDownloadPatterns() {
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> all{"*.safetensors"};
    all.insert(all.end(), modelConversionSidecarPatterns().begin(), modelConversionSidecarPatterns().end());
    return all;
  }();
  return patterns;
}

// Reads just the start of the file: an 8-byte little-endian length, then a JSON header of that
// length whose keys are the tensor names. A name ending in ".scales" marks quantised weights.
// Failures to open or read throw, whereas a short file, an overlong header or text that is not a
// JSON object gives false.
bool safetensorsFileContainsQuantizedWeights(const fs::path& file) {
  std::FILE* handle = std::fopen(file.c_str(), "rb");
  if (!handle) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  // Closes the handle on each return and throw below.
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{handle};
  std::array<unsigned char, 8> length{};
  const std::size_t got = std::fread(length.data(), 1, length.size(), handle);
  if (std::ferror(handle)) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  if (got < length.size()) return false;
  std::uint64_t n = 0;
  // Goes from the highest byte down to build the number on any host: the bytes 10 01 followed by
  // six zeros (hex) give 1 after i = 1, then 1 × 256 + 16 = 272.
  for (int i = 7; i >= 0; --i) n = (n << 8) | length[static_cast<std::size_t>(i)];
  // Tested before the string is allocated, so a corrupt length cannot ask for a huge buffer.
  if (n > maximumCheckedHeaderLength) return false;
  std::string header(static_cast<std::size_t>(n), '\0');
  const std::size_t read = std::fread(header.data(), 1, header.size(), handle);
  if (std::ferror(handle)) throw std::system_error(EIO, std::generic_category(), "cannot read " + file.string());
  if (read < header.size()) return false;
  std::optional<nlohmann::json> parsed = jsontext::tryParse(header);
  if (!parsed || !parsed->is_object()) return false;
  for (auto it = parsed->begin(); it != parsed->end(); ++it)
    if (nameEndsWith(it.key(), ".scales")) return true;
  return false;
}

// A single quantised .safetensors file is enough to refuse the folder. Files ending in .bin matter
// only when there is no .safetensors file, where they select the more specific error.
void validateConvertibleWeights(const fs::path& modelDirectory) {
  const std::vector<fs::directory_entry> entries = visibleEntries(modelDirectory);
  bool hasSafetensors = false, hasBin = false;
  for (const auto& entry : entries) {
    hasSafetensors |= entry.path().extension() == ".safetensors";
    hasBin |= entry.path().extension() == ".bin";
  }
  if (hasSafetensors) {
    for (const auto& entry : entries)
      if (entry.path().extension() == ".safetensors" && safetensorsFileContainsQuantizedWeights(entry.path()))
        throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
    return;
  }
  if (hasBin) throw ModelConversionError::unsupportedPyTorchWeights(modelDirectory);
  throw ModelConversionError::noSafetensorsFiles(modelDirectory);
}

// Text that cannot be parsed, or that is not an object, counts as not quantised, so this check
// does not report a broken configuration.
bool sourceConfigurationIsQuantized(const std::string& configuration) {
  try {
    const PlainValue value = JSON5Reader::parse(configuration);
    return value.is_object() && (value.contains("quantization") || value.contains("quantization_config"));
  } catch (const std::exception&) {
    return false;
  }
}

void validateSourceConfigurationForModelConversion(const fs::path& modelDirectory) {
  std::string bytes;
  try {
    bytes = readWholeFile(modelDirectory / "config.json");
  } catch (const fs::filesystem_error&) {
    // A configuration that cannot be read for a file system reason passes this check; other
    // exceptions go on to the caller.
    return;
  }
  if (sourceConfigurationIsQuantized(bytes)) throw ModelConversionError::sourceAlreadyQuantized(modelDirectory);
}

void validateModelConversionOutputDirectory(const fs::path& output, const fs::path& modelDirectory,
                                            const std::optional<fs::path>& tokenizerDirectory) {
  // Links are resolved first, so an output path that is a link into the source folder is caught as
  // well. With the source at /m, both /m/out and / are refused.
  const fs::path o = resolvedPath(output);
  if (overlaps(o, resolvedPath(modelDirectory))) throw ModelConversionError::outputDirectoryMatchesSource(output);
  if (tokenizerDirectory && overlaps(o, resolvedPath(*tokenizerDirectory)))
    throw ModelConversionError::outputDirectoryMatchesSource(output);
}

void prepareOutputDirectoryForModelConversion(const fs::path& output, bool overwriteExistingOutput) {
  // symlink_status does not follow links, so a dangling link at the output path also counts as
  // existing.
  if (fs::exists(fs::symlink_status(output))) {
    if (!overwriteExistingOutput) throw ModelConversionError::outputDirectoryExists(output);
    // For a link this removes the link itself and leaves its target, and a real folder is then
    // created in its place.
    fs::remove_all(output);
  }
  fs::create_directories(output);
}

void copyModelConversionSidecarFiles(const fs::path& from, const fs::path& to, bool includeConfiguration) {
  static const std::vector<std::string> copied{".json", ".jsonl", ".jinja", ".txt", ".model", ".tiktoken", ".py"};
  for (const fs::directory_entry& entry : visibleEntries(from)) {
    if (entry.is_directory()) continue;
    const std::string name = entry.path().filename().string();
    const std::string lower = lowered(name);
    // Left out for a tokenizer folder, whose config.json would otherwise replace the model's.
    if (lower == "config.json" && !includeConfiguration) continue;
    // Its extension is .json, so it would pass the list below, yet it names the source's shards
    // and not the ones written here.
    if (nameEndsWith(lower, ".safetensors.index.json")) continue;
    if (entry.path().extension() == ".safetensors") continue;
    if (std::find(copied.begin(), copied.end(), lowered(entry.path().extension().string())) == copied.end()) continue;
    const fs::path target = to / name;
    // copy_file fails on an existing target, and the tokenizer pass may bring a name that the
    // model pass has already copied.
    fs::remove(target);
    fs::copy_file(entry.path(), target);
  }
}

// The order decides which file wins: the tokenizer folder comes second, so its files replace the
// model's files of the same name, apart from config.json.
void copyModelConversionFiles(const fs::path& modelDirectory, const std::optional<fs::path>& tokenizerDirectory,
                              const fs::path& output) {
  copyModelConversionSidecarFiles(modelDirectory, output, true);
  // Compares the paths as text, so one folder reached through a link under another name is copied
  // twice.
  if (tokenizerDirectory && standardized(*tokenizerDirectory) != standardized(modelDirectory))
    copyModelConversionSidecarFiles(*tokenizerDirectory, output, false);
}

// Sets "format" over any value the caller supplied. Applying it again changes nothing, which
// matters because convert passes metadata that has been through here and
// saveModelConversionWeights applies it once more.
std::map<std::string, std::string> modelConversionSafetensorsMetadata(std::map<std::string, std::string> metadata) {
  metadata["format"] = "mlx";
  return metadata;
}

std::map<std::string, std::string> modelConversionSafetensorsMetadata(const BaseLanguageModel& model) {
  std::map<std::string, std::string> metadata;
  if (const auto* provider = dynamic_cast<const ModelConversionMetadataProvider*>(&model))
    metadata = provider->modelConversionMetadata();
  return modelConversionSafetensorsMetadata(std::move(metadata));
}

// Fills shards greedily in list order and returns half-open index ranges. With a limit of 10, the
// sizes 4, 5, 3, 12, 2 give [0,2), [2,3), [3,4) and [4,5): 9 + 3 exceeds the limit, and so do 3 +
// 12 and 12 + 2. An empty list gives no ranges.
std::vector<std::pair<std::size_t, std::size_t>> modelConversionShardRanges(const std::vector<std::int64_t>& byteCounts,
                                                                            std::int64_t maxShardSize) {
  if (maxShardSize <= 0) throw ModelConversionError::invalidShardSize(maxShardSize);
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  std::size_t begin = 0;
  std::int64_t size = 0;
  for (std::size_t i = 0; i < byteCounts.size(); ++i) {
    // The test i > begin keeps a range from being empty, so an array larger than the limit gets a
    // shard to itself instead of failing.
    if (i > begin && size + byteCounts[i] > maxShardSize) {
      ranges.emplace_back(begin, i);
      begin = i;
      size = 0;
    }
    size += byteCounts[i];
  }
  if (begin < byteCounts.size()) ranges.emplace_back(begin, byteCounts.size());
  return ranges;
}

namespace {

std::vector<std::int64_t> byteCountsOf(const NamedArrays& arrays) {
  std::vector<std::int64_t> sizes;
  for (const auto& [name, array] : arrays) sizes.push_back(static_cast<std::int64_t>(array.nbytes()));
  return sizes;
}

}  // namespace

// ranges and fileNames run in parallel, with file numbers starting at 1. totalSize adds up the
// array bytes alone, without the file headers.
ModelConversionShardPlan planModelConversionShards(const std::vector<std::int64_t>& byteCounts,
                                                   std::int64_t maxShardSize) {
  ModelConversionShardPlan plan;
  plan.ranges = modelConversionShardRanges(byteCounts, maxShardSize);
  for (std::size_t i = 0; i < plan.ranges.size(); ++i)
    plan.fileNames.push_back(modelConversionShardFileName(i + 1, plan.ranges.size()));
  for (std::int64_t size : byteCounts) plan.totalSize += size;
  return plan;
}

std::vector<NamedArrays> makeModelConversionShards(const NamedArrays& arrays, std::int64_t maxShardSize) {
  std::vector<NamedArrays> shards;
  for (const auto& [begin, end] : modelConversionShardRanges(byteCountsOf(arrays), maxShardSize))
    shards.emplace_back(arrays.begin() + static_cast<std::ptrdiff_t>(begin),
                        arrays.begin() + static_cast<std::ptrdiff_t>(end));
  return shards;
}

// The total is part of each name, so the ranges must be complete before the first file is named.
// Index 2 of 3 gives model-00002-of-00003.safetensors, and a lone shard has no number.
std::string modelConversionShardFileName(std::size_t index, std::size_t count) {
  if (count == 1) return "model.safetensors";
  // Large enough for two 20-digit numbers: 22 fixed characters, 40 digits and the terminator make
  // 63.
  char name[64];
  std::snprintf(name, sizeof name, "model-%05zu-of-%05zu.safetensors", index, count);
  return name;
}

// For an empty list no shard is written, but the index still is; convert refuses that case
// beforehand.
std::vector<fs::path> saveModelConversionWeights(const NamedArrays& arrays, const fs::path& output,
                                                 std::int64_t maxShardSize,
                                                 const std::map<std::string, std::string>& metadata) {
  const ModelConversionShardPlan plan = planModelConversionShards(byteCountsOf(arrays), maxShardSize);
  const std::map<std::string, std::string> header = modelConversionSafetensorsMetadata(metadata);
  std::map<std::string, std::string> weightMap;
  std::vector<fs::path> files;
  for (std::size_t i = 0; i < plan.ranges.size(); ++i) {
    const std::string& name = plan.fileNames[i];
    std::map<std::string, arrays::Array> tensors;
    for (std::size_t t = plan.ranges[i].first; t < plan.ranges[i].second; ++t) {
      tensors[arrays[t].first] = arrays[t].second;
      // Holds the bare file name, so the index stays valid when the folder is moved.
      weightMap[arrays[t].first] = name;
    }
    arrays::saveSafetensors(output / name, tensors, header);
    files.push_back(output / name);
  }
  saveModelConversionIndex(weightMap, plan.totalSize, output);
  return files;
}

void saveModelConversionIndex(const std::map<std::string, std::string>& weightMap, std::int64_t totalSize,
                              const fs::path& output) {
  // weight_map starts as an explicit object, so that an empty map is written as {} and not as
  // null.
  nlohmann::json index = {{"metadata", {{"total_size", totalSize}}}, {"weight_map", nlohmann::json::object()}};
  for (const auto& [tensor, file] : weightMap) index["weight_map"][tensor] = file;
  sys::writeFileAtomically(output / indexFileName, index.dump(2) + "\n");
}

void updateModelConfigWithQuantization(const fs::path& output, const ModelConversionQuantization& quantization,
                                       const std::map<std::string, ModelConversionQuantizationDecision>& layers) {
  const fs::path file = output / "config.json";
  if (!fs::exists(file)) return;
  // Keys come out in ascending order at every level (nlohmann::json keeps
  // its members sorted).
  nlohmann::json configuration = nlohmann::json(JSON5Reader::readFile(file));
  if (!configuration.is_object()) throw DecodingError::typeMismatch({}, "object");
  // Fills in the bits and group size the caller left open, so that the file states actual numbers.
  const AppliedQuantization defaults = completedQuantization(quantization);
  nlohmann::json object = quantizationObject(defaults);
  // Layer paths sit beside "bits", "group_size" and "mode" in the same object. A skipped layer is
  // written as false, one with its own payload as a full object, and one without a payload with
  // the default's values.
  for (const auto& [path, decision] : layers) {
    if (decision.isSkip())
      object[path] = false;
    else if (const ModelConversionQuantization* q = decision.payload())
      object[path] = quantizationObject(completedQuantization(*q));
    else
      object[path] = quantizationObject(defaults);
  }
  // Both keys get the same object, replacing earlier values. sourceConfigurationIsQuantized looks
  // for either key, so the output is refused as the source of another conversion.
  configuration["quantization"] = object;
  configuration["quantization_config"] = object;
  sys::writeFileAtomically(file, configuration.dump(2) + "\n");
}

void updateModelConfigWithQuantization(const fs::path& output, std::optional<int> bits, std::optional<int> groupSize,
                                       arrays::QuantizationMode mode) {
  updateModelConfigWithQuantization(output, ModelConversionQuantization{bits, groupSize, mode}, {});
}

// The entries are gathered before the first removal, so deleting does not disturb a running
// directory listing. Subfolders and hidden files are left alone, and a missing directory is no
// error.
void removeExistingModelWeights(const fs::path& directory) {
  if (!fs::exists(directory)) return;
  for (const fs::directory_entry& entry : visibleEntries(directory)) {
    if (entry.is_directory()) continue;
    if (entry.path().extension() == ".safetensors" ||
        nameEndsWith(lowered(entry.path().filename().string()), ".safetensors.index.json"))
      fs::remove(entry.path());
  }
}

}  // namespace LMCommon
