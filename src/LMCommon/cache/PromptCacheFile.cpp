/*
 * Writes a list of layer caches to one safetensors file and rebuilds it from there. Saving
 * flattens each layer into numbered arrays, metadata strings and a class name, with user metadata
 * and optional model state beside them. Loading reverses this in a fixed order: group the metadata
 * by key prefix, take out the model state, sort the remaining arrays by layer, then pass each
 * layer to the restore function for its class name. The restore functions check counts, ranks and
 * metadata before they build a cache, and throw KVCacheError on a mismatch.
 */
#include <LMCommon/cache/PromptCacheFile.hpp>

#include <LMCommon/cache/ArraysCache.hpp>
#include <LMCommon/cache/CacheList.hpp>
#include <LMCommon/cache/ChunkedKVCache.hpp>
#include <LMCommon/cache/KVCacheSimple.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/RotatingKVCache.hpp>
#include <LMCommon/cache/VarianceNormalizedKVCache.hpp>
#include <LMCommon/cache/TurboQuantKVCache.hpp>
#include <arrays/Safetensors.hpp>

#include <algorithm>
#include <cstdint>

namespace LMCommon {
namespace {

// Metadata keys of the model state start with this, so savePromptCache() refuses user keys that
// do.
const std::string kReservedPrefix = "__lm_state_";
const std::string kStateTensorPrefix = "__lm_state_tensor_";
// Put before each class name when the file carries model state. A reader that does not strip it
// meets an unknown class name and stops, so it cannot restore the caches while ignoring the state.
const std::string kMarker = "__lm_state_v1__:";

// Indices in metadata and tensor keys above this are refused: growing the
// layer lists to them would exhaust memory long before a real model has that
// many layers or arrays.
constexpr std::int64_t kMaxIndex = 1 << 20;

// A text shorter than the prefix compares as unequal, so no length check is needed.
bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Splits a key at its dots and drops empty pieces: "0.12.3" gives "0", "12" and "3", and an empty
// key gives no parts.
std::vector<std::string> nonEmptyParts(const std::string& key) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes key.size() so that a key ending in a dot still reaches the final, empty
  // piece and leaves through the break.
  while (start <= key.size()) {
    auto dot = key.find('.', start);
    auto piece = key.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!piece.empty()) parts.push_back(std::move(piece));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Rebuilds a user key that itself contained dots: the parts "1", "a", "b" from index 1 give "a.b".
std::string joinedWithDots(const std::vector<std::string>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

// Accepts 0 up to and including kMaxIndex. Anything else gives no value, and the caller decides
// whether to skip the key or reject the file.
std::optional<std::size_t> parsedIndex(const std::string& text) {
  auto value = parseMetaStateInteger(text);
  if (!value || *value < 0 || *value > kMaxIndex) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

[[noreturn]] void corrupt(const std::string& what) { throw KVCacheError("Corrupt prompt cache: " + what); }

void requireShape(bool ok, const std::string& name) {
  if (!ok) corrupt("invalid " + name + " state or metadata shape.");
}

// True for an empty list, so a cache saved before it held any positions passes.
bool allRank4(const std::vector<arrays::Array>& state) {
  return std::all_of(state.begin(), state.end(), [](const arrays::Array& a) { return a.valid() && a.ndim() == 4; });
}

// Reads the first count entries without a bounds check; callers must have verified the list's
// length before.
void requireIntegers(const std::vector<std::string>& metaState, std::size_t count, const std::string& name) {
  for (std::size_t i = 0; i < count; ++i)
    if (!parseMetaStateInteger(metaState[i])) corrupt(name + " metadata must contain integers.");
}

std::shared_ptr<KVCache> restoreSimple(std::vector<arrays::Array> state, const std::vector<std::string>& metaState) {
  const std::string name = "KVCacheSimple";
  requireShape((state.empty() || state.size() == 2) && metaState.size() == 1, name);
  requireShape(allRank4(state), name);
  // The one entry must exist and be empty, so a missing entry and a filled one are both rejected.
  if (!metaState[0].empty()) corrupt("KVCacheSimple metadata must contain its single empty placeholder.");
  auto cache = std::make_shared<KVCacheSimple>();
  if (!state.empty()) cache->setState(std::move(state));
  return cache;
}

std::shared_ptr<KVCache> restoreRotating(std::vector<arrays::Array> state, const std::vector<std::string>& metaState) {
  const std::string name = "RotatingKVCache";
  requireShape((state.empty() || state.size() == 2) && metaState.size() >= 5 && metaState.size() <= 7, name);
  requireShape(allRank4(state), name);
  requireIntegers(metaState, 5, name);
  // The sixth and seventh entries are optional, so each is checked only when the list is long
  // enough to have it.
  if (metaState.size() >= 6 && metaState[5] != "modelNative" && metaState[5] != "requested")
    corrupt("invalid RotatingKVCache capacity origin '" + metaState[5] + "'.");
  if (metaState.size() == 7 && metaState[6] != "true" && metaState[6] != "false")
    corrupt("invalid RotatingKVCache wrapped flag '" + metaState[6] + "'.");
  // The integer check above makes this dereference valid. Only entry 1 goes to the constructor;
  // the complete list follows through setMetaState().
  auto cache = std::make_shared<RotatingKVCache>(*parseMetaStateInteger(metaState[1]), 0, 256);
  if (!state.empty()) cache->setState(std::move(state));
  cache->setMetaState(metaState);
  return cache;
}

std::shared_ptr<KVCache> restoreQuantized(std::vector<arrays::Array> state, const std::vector<std::string>& metaState) {
  const std::string name = "QuantizedKVCache";
  requireShape((state.empty() || state.size() == 4 || state.size() == 6) && metaState.size() == 4, name);
  requireShape(allRank4(state), name);
  requireIntegers(metaState, 4, name);
  // Entries 2 and 3 were proven to be integers above, so both dereferences hold.
  auto cache = std::make_shared<QuantizedKVCache>(*parseMetaStateInteger(metaState[2]),
                                                  *parseMetaStateInteger(metaState[3]), QuantizationMode::affine);
  if (!state.empty()) cache->setState(std::move(state));
  cache->setMetaState(metaState);
  return cache;
}

// Unlike the other restore functions, this one validates the metadata first, because the number of
// arrays to expect is computed from it, and then hands the cache its metadata before its arrays.
std::shared_ptr<KVCache> restoreVarianceNormalized(std::vector<arrays::Array> state,
                                                   const std::vector<std::string>& metaState) {
  if (metaState.size() != 7 && metaState.size() != 10)
    corrupt("VarianceNormalizedKVCache metadata must contain 7 legacy or 10 versioned values.");
  std::int64_t v[7];
  for (std::size_t i = 0; i < 7; ++i) {
    auto value = parseMetaStateInteger(metaState[i]);
    if (!value) corrupt("invalid VarianceNormalizedKVCache metadata.");
    v[i] = *value;
  }
  const std::int64_t tileSize = v[0], offset = v[1], keyBits = v[2], valueBits = v[3], iterations = v[4], tiles = v[5],
                     tail = v[6];
  // Allows widths 2 to 6 and 8; 7 is excluded.
  auto bitsOk = [](std::int64_t b) { return b >= 2 && b <= 8 && b != 7; };
  auto dtypeOk = [](const std::string& t) {
    return t == "none" || t == "float16" || t == "float32" || t == "bfloat16";
  };
  // A tail as long as a tile would have to be another full tile, so tail must stay below tileSize.
  bool metadataOk = bitsOk(keyBits) && bitsOk(valueBits) && (tileSize == 32 || tileSize == 64 || tileSize == 128) &&
                    iterations >= 1 && offset >= 0 && tiles >= 0 && tail >= 0 && tail < tileSize;
  // The long form adds a version, which must be 1, and two element type names. The short form
  // skips this test.
  if (metadataOk && metaState.size() == 10)
    metadataOk = parseMetaStateInteger(metaState[7]) == std::optional<std::int64_t>(1) && dtypeOk(metaState[8]) &&
                 dtypeOk(metaState[9]);
  if (!metadataOk) corrupt("invalid VarianceNormalizedKVCache metadata.");

  const auto count = static_cast<std::int64_t>(state.size());
  // A non-empty tail accounts for two arrays, an empty one for none.
  const std::int64_t tailArrays = tail > 0 ? 2 : 0;
  std::int64_t positions = 0;
  // The offset must equal tileSize * tiles + tail, computed with overflow checks because the
  // factors come from the file. Tile size 64 with 3 tiles and a tail of 10 requires an offset of
  // 202.
  bool stateOk = !__builtin_mul_overflow(tileSize, tiles, &positions) &&
                 !__builtin_add_overflow(positions, tail, &positions) && positions == offset && count >= tailArrays;
  // Each tile has 8 or 10 arrays, the same number for all. With 3 tiles and a tail, 26 arrays
  // leave 24, or 8 per tile. Requiring tiles > 0 here also keeps the division from dividing by
  // zero.
  if (stateOk && tiles > 0) {
    const std::int64_t tileArrays = count - tailArrays;
    stateOk = tileArrays % tiles == 0 && (tileArrays / tiles == 8 || tileArrays / tiles == 10);
  } else if (stateOk) {
    stateOk = count == tailArrays;
  }
  if (!stateOk || !allRank4(state)) corrupt("invalid VarianceNormalizedKVCache state.");

  auto cache = std::make_shared<VarianceNormalizedKVCache>(tileSize, keyBits, valueBits, iterations);
  cache->setMetaState(metaState);
  cache->setState(std::move(state));
  return cache;
}

// Covers the full unsigned range, which the signed result of parseMetaStateInteger() cannot hold.
// A single leading plus is accepted; a minus, a blank or an empty text gives no value.
std::optional<std::uint64_t> parseUnsigned64(const std::string& text) {
  std::size_t start = !text.empty() && text[0] == '+' ? 1 : 0;
  if (start == text.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tests before multiplying, so value never wraps. At 1844674407370955161 a next digit of 5
    // yields exactly UINT64_MAX and passes, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The arrays a TurboQuant cache of these widths can have written: the count
// its form allows, the expected ranks and element types, and one batch, head
// count and position count throughout. The attention reads these arrays
// directly, so a damaged layout must not reach it.
bool turboQuantStateFits(const std::vector<arrays::Array>& state, std::int64_t keyBits,
                         std::optional<std::int64_t> offset) {
  using arrays::Dtype;
  // The roles an array can play: floating is rank 4 of any floating type, words rank 4 of UInt32,
  // norms rank 3 of Float32, and scale rank 1 of Float32.
  enum Part { floating, words, norms, scale };
  std::vector<Part> parts;
  // The array count and keyBits together select the layout. Three arrays need keyBits 0, four need
  // a width other than 0 and 8, and five have one layout for 8 and another for the other nonzero
  // widths.
  switch (state.size()) {
    // Without arrays the cache holds no positions, so a recorded offset has to be 0.
    case 0: return !offset || *offset == 0;
    case 2: parts = {floating, floating}; break;
    case 3:
      if (keyBits != 0) return false;
      parts = {floating, words, norms};
      break;
    case 4:
      if (keyBits == 0 || keyBits == 8) return false;
      parts = {words, norms, words, norms};
      break;
    case 5:
      if (keyBits == 8)
        parts = {words, floating, floating, words, norms};
      else if (keyBits != 0)
        parts = {words, norms, words, norms, scale};
      else
        return false;
      break;
    default: return false;
  }
  // The first array supplies the sizes that the others are compared with, so its rank is checked
  // before its dimensions are read.
  const auto& first = state[0];
  if (!first.valid() || first.ndim() != 4) return false;
  for (std::size_t i = 0; i < state.size(); ++i) {
    const auto& a = state[i];
    if (!a.valid()) return false;
    switch (parts[i]) {
      case floating:
        if (a.ndim() != 4 || !arrays::isFloating(a.dtype())) return false;
        break;
      case words:
        if (a.ndim() != 4 || a.dtype() != Dtype::UInt32) return false;
        break;
      case norms:
        if (a.ndim() != 3 || a.dtype() != Dtype::Float32) return false;
        break;
      case scale:
        if (a.ndim() != 1 || a.dtype() != Dtype::Float32) return false;
        // Continues the outer loop and so skips the size comparison below, which a rank 1 array
        // has no dimensions for.
        continue;
    }
    if (a.dim(0) != first.dim(0) || a.dim(1) != first.dim(1) || a.dim(2) != first.dim(2)) return false;
  }
  // Dimension 2 is the position count, so it must agree with the recorded offset when there is
  // one.
  return !offset || *offset == first.dim(2);
}

std::shared_ptr<KVCache> restoreTurboQuant(std::vector<arrays::Array> state,
                                           const std::vector<std::string>& metaState) {
  if (metaState.size() < 5) throw KVCacheError("Invalid TurboQuantKVCache metaState");
  auto bits = parseMetaStateInteger(metaState[1]);
  auto keyBits = parseMetaStateInteger(metaState[2]);
  auto valueBits = parseMetaStateInteger(metaState[3]);
  // The seed is parsed as unsigned, so values above the signed 64-bit maximum survive a save and
  // load.
  auto seed = parseUnsigned64(metaState[4]);
  if (!bits || !keyBits || !valueBits || !seed) throw KVCacheError("Invalid TurboQuantKVCache metaState");
  const bool knownKeys = *keyBits == 0 || *keyBits == 2 || *keyBits == 3 || *keyBits == 4 || *keyBits == 8;
  if (!knownKeys || *valueBits < 2 || *valueBits > 4) corrupt("invalid TurboQuantKVCache metadata.");
  // Needs keyBits already limited to the known widths, since the layout check only tells 0, 8 and
  // other values apart. An offset entry that does not parse just leaves out the offset comparison.
  if (!turboQuantStateFits(state, *keyBits, parseMetaStateInteger(metaState[0])))
    corrupt("invalid TurboQuantKVCache state.");
  auto cache = std::make_shared<TurboQuantKVCache>(*bits, *keyBits, *valueBits, *seed, 64);
  cache->setState(std::move(state));
  cache->setMetaState(metaState);
  return cache;
}

std::shared_ptr<KVCache> restoreChunked(std::vector<arrays::Array> state, const std::vector<std::string>& metaState) {
  const std::string name = "ChunkedKVCache";
  requireShape((state.empty() || state.size() == 2) && metaState.size() == 2, name);
  requireShape(allRank4(state), name);
  // Only the first entry may be "None", which stands for a cache without a chunk size; the second
  // must be an integer.
  if ((metaState[0] != "None" && !parseMetaStateInteger(metaState[0])) || !parseMetaStateInteger(metaState[1]))
    corrupt(name + " metadata must contain integers.");
  std::optional<std::int64_t> chunkSize;
  if (metaState[0] != "None") chunkSize = parseMetaStateInteger(metaState[0]);
  auto cache = std::make_shared<ChunkedKVCache>(chunkSize);
  if (!state.empty()) cache->setState(std::move(state));
  cache->setMetaState(metaState);
  return cache;
}

// The arrays caches take any lists; only a slot count that would allocate a
// huge slot list is refused here.
std::shared_ptr<KVCache> restoreArrays(std::shared_ptr<ArraysCache> cache, const std::string& name,
                                       std::vector<arrays::Array> state, const std::vector<std::string>& metaState) {
  // A count that is not an integer passes this test and is left to the cache's own restore().
  if (metaState.size() >= 2) {
    auto count = parseMetaStateInteger(metaState[0]);
    if (count && *count > kMaxIndex) corrupt("invalid " + name + " state or metadata shape.");
  }
  cache->restore(std::move(state), metaState);
  return cache;
}

// Declared ahead because restoreLayer() and restoreCacheList() call each other for nested lists.
std::shared_ptr<KVCache> restoreCacheList(const std::vector<arrays::Array>& state,
                                          const std::vector<std::string>& metaState, int depth);

// Picks the restore function by the saved class name. Both "KVCache" and "KVCacheSimple" lead to
// the simple cache. Only a CacheList raises depth, so depth counts the nested lists and not the
// layers.
std::shared_ptr<KVCache> restoreLayer(const std::string& className, std::vector<arrays::Array> state,
                                      const std::vector<std::string>& metaState, int depth) {
  if (className == "KVCache" || className == "KVCacheSimple") return restoreSimple(std::move(state), metaState);
  if (className == "RotatingKVCache") return restoreRotating(std::move(state), metaState);
  if (className == "QuantizedKVCache") return restoreQuantized(std::move(state), metaState);
  if (className == "VarianceNormalizedKVCache") return restoreVarianceNormalized(std::move(state), metaState);
  if (className == "ChunkedKVCache") return restoreChunked(std::move(state), metaState);
  if (className == "TurboQuantKVCache") return restoreTurboQuant(std::move(state), metaState);
  if (className == "MambaCache")
    return restoreArrays(std::make_shared<MambaCache>(), className, std::move(state), metaState);
  if (className == "ArraysCache")
    return restoreArrays(std::make_shared<ArraysCache>(0), className, std::move(state), metaState);
  if (className == "CacheList") return restoreCacheList(state, metaState, depth + 1);
  throw KVCacheError("Unknown cache class: " + className);
}

std::shared_ptr<KVCache> restoreCacheList(const std::vector<arrays::Array>& state,
                                          const std::vector<std::string>& metaState, int depth) {
  // Each nesting level consumes at least one metaState entry, so a deeper
  // list than entries in the file cannot be well formed.
  if (depth > 64) corrupt("invalid CacheList state or metadata shape.");
  std::optional<std::int64_t> count;
  if (!metaState.empty()) count = parseMetaStateInteger(metaState[0]);
  if (!count) throw KVCacheError("CacheList metaState missing child count");
  if (*count < 0) corrupt("invalid CacheList state or metadata shape.");
  KVCacheList children;
  // p walks the metadata and d the arrays. After the leading count, each child takes a name, an
  // array count and a metadata count, followed by that many metadata entries. A first child with 2
  // arrays and 1 metadata entry moves p from 1 to 5 and d from 0 to 2.
  std::size_t p = 1;
  std::size_t d = 0;
  for (std::int64_t k = 0; k < *count; ++k) {
    // Also bounds an inflated child count: each child moves p by at least 3, so the loop runs out
    // of entries and throws here.
    if (p + 2 >= metaState.size()) throw KVCacheError("CacheList metaState truncated");
    const std::string& childName = metaState[p];
    auto s = parseMetaStateInteger(metaState[p + 1]);
    if (!s) throw KVCacheError("CacheList: invalid stateCount for child");
    auto m = parseMetaStateInteger(metaState[p + 2]);
    if (!m) throw KVCacheError("CacheList: invalid metaStateCount for child");
    // Limiting both counts before the casts keeps negative values from turning into huge sizes and
    // the sums below from wrapping.
    if (*s < 0 || *m < 0 || *s > kMaxIndex || *m > kMaxIndex) corrupt("invalid CacheList state or metadata shape.");
    // The ranges are cut off at the end of the lists, so a count larger than what is left yields a
    // shorter child list, never an iterator past the end. The child's restore function then judges
    // what it got.
    const std::size_t metaBegin = std::min(p + 3, metaState.size());
    const std::size_t metaEnd = std::min(p + 3 + static_cast<std::size_t>(*m), metaState.size());
    const std::size_t stateBegin = std::min(d, state.size());
    const std::size_t stateEnd = std::min(d + static_cast<std::size_t>(*s), state.size());
    std::vector<std::string> childMeta(metaState.begin() + static_cast<std::ptrdiff_t>(metaBegin),
                                       metaState.begin() + static_cast<std::ptrdiff_t>(metaEnd));
    std::vector<arrays::Array> childState(state.begin() + static_cast<std::ptrdiff_t>(stateBegin),
                                          state.begin() + static_cast<std::ptrdiff_t>(stateEnd));
    children.push_back(restoreLayer(childName, std::move(childState), childMeta, depth));
    p += 3 + static_cast<std::size_t>(*m);
    d += static_cast<std::size_t>(*s);
  }
  return std::make_shared<CacheList>(std::move(children));
}

// The file's flat metadata sorted by purpose; metaStates and classNames are indexed by layer.
struct MetadataGroups {
  std::vector<std::vector<std::string>> metaStates;
  std::map<std::string, std::string> user;
  std::vector<std::string> classNames;
};

// Routes each key by its first part: "0.i.j" is entry j of layer i's metadata, "1.name" is user
// metadata and "2.i" is layer i's class name. Keys of another form or with an unusable index are
// ignored.
MetadataGroups groupedMetadata(const std::map<std::string, std::string>& metadata) {
  MetadataGroups groups;
  for (const auto& [key, value] : metadata) {
    auto parts = nonEmptyParts(key);
    if (parts.size() >= 3 && parts[0] == "0") {
      auto i = parsedIndex(parts[1]);
      auto j = parsedIndex(parts[2]);
      if (!i || !j) continue;
      // The map is ordered by text, so layer 10 arrives before layer 2. The lists therefore grow
      // to the index needed, and gaps stay empty until filled.
      if (groups.metaStates.size() <= *i) groups.metaStates.resize(*i + 1);
      auto& layer = groups.metaStates[*i];
      if (layer.size() <= *j) layer.resize(*j + 1);
      layer[*j] = value;
    } else if (parts.size() >= 2 && parts[0] == "1") {
      groups.user[joinedWithDots(parts, 1)] = value;
    } else if (parts.size() >= 2 && parts[0] == "2") {
      auto i = parsedIndex(parts[1]);
      if (!i) continue;
      if (groups.classNames.size() <= *i) groups.classNames.resize(*i + 1);
      groups.classNames[*i] = value;
    }
  }
  return groups;
}

// Takes the model state out of the user metadata and the tensors.
std::optional<LMOutput::State> extractedState(std::map<std::string, std::string>& user,
                                              std::map<std::string, arrays::Array>& tensors) {
  // Counted before anything is removed, so that leftover keys and tensors can be detected at the
  // end.
  std::size_t reservedKeys = 0;
  for (const auto& entry : user)
    if (startsWith(entry.first, kReservedPrefix)) ++reservedKeys;
  std::size_t stateTensors = 0;
  for (const auto& entry : tensors)
    if (startsWith(entry.first, kStateTensorPrefix)) ++stateTensors;
  // A single reserved key or state tensor is enough to demand a complete, valid state.
  if (reservedKeys == 0 && stateTensors == 0) return std::nullopt;

  auto version = user.find(kReservedPrefix + "version");
  if (version == user.end() || version->second != "1") throw KVCacheError("Unsupported prompt cache state format");
  auto countEntry = user.find(kReservedPrefix + "count");
  std::optional<std::int64_t> count;
  if (countEntry != user.end()) count = parseMetaStateInteger(countEntry->second);
  if (!count || *count <= 0) throw KVCacheError("Invalid prompt cache state count");

  std::map<std::string, arrays::Array> entries;
  // Stops at the first index lacking its key name or tensor, so an exaggerated count ends early.
  for (std::int64_t n = 0; n < *count; ++n) {
    auto keyName = user.find(kReservedPrefix + std::to_string(n) + "_key");
    auto tensor = tensors.find(kStateTensorPrefix + std::to_string(n));
    if (keyName == user.end() || tensor == tensors.end())
      throw KVCacheError("Invalid prompt cache state entry at index " + std::to_string(n));
    if (entries.count(keyName->second)) throw KVCacheError("Duplicate prompt cache state key: " + keyName->second);
    entries.emplace(keyName->second, tensor->second);
    // Removed so that only layer arrays remain in tensors; the loader rejects any other key it
    // finds there.
    tensors.erase(tensor);
  }
  const auto n = static_cast<std::size_t>(*count);
  // The metadata must be exactly the version, the count and one key name per entry. Two entries
  // therefore mean 4 reserved keys and 2 state tensors.
  if (reservedKeys != n + 2) throw KVCacheError("Unexpected prompt cache state metadata");
  if (stateTensors != n) throw KVCacheError("Unexpected prompt cache state tensors");

  // The bookkeeping keys are erased so that callers get back only the metadata they saved.
  for (auto it = user.begin(); it != user.end();) {
    if (startsWith(it->first, kReservedPrefix))
      it = user.erase(it);
    else
      ++it;
  }
  return LMOutput::State(entries);
}

}  // namespace

// Entry point for a single layer outside a file; nesting starts at 0, as it does for layers loaded
// from one.
std::shared_ptr<KVCache> restorePromptCacheLayer(const std::string& className, std::vector<arrays::Array> state,
                                                 const std::vector<std::string>& metaState) {
  return restoreLayer(className, std::move(state), metaState, 0);
}

// Collects all tensors and metadata in memory and writes once at the end, so the checks here throw
// before the file is touched.
void savePromptCache(const std::filesystem::path& url, const KVCacheList& cache,
                     const std::map<std::string, std::string>& metadata, const std::optional<LMOutput::State>& state) {
  for (const auto& entry : metadata)
    if (startsWith(entry.first, kReservedPrefix))
      throw KVCacheError("User metadata uses the reserved prompt cache state namespace");
  // std::map keeps the entries in ascending key order.
  std::map<std::string, arrays::Array> stateEntries;
  if (state) stateEntries = state->serializedArrays();
  // The marker that announces model state sits in the class names, and an empty cache list has
  // none to carry it.
  if (!stateEntries.empty() && cache.empty()) throw KVCacheError("Model state requires at least one prompt cache");

  std::map<std::string, arrays::Array> tensors;
  std::map<std::string, std::string> meta;
  for (std::size_t i = 0; i < cache.size(); ++i) {
    const auto layerState = cache[i]->state();
    const auto layerMeta = cache[i]->metaState();
    for (std::size_t j = 0; j < layerState.size(); ++j)
      tensors.emplace(std::to_string(i) + "." + std::to_string(j), layerState[j]);
    for (std::size_t j = 0; j < layerMeta.size(); ++j)
      meta["0." + std::to_string(i) + "." + std::to_string(j)] = layerMeta[j];
    // The marker goes on every layer or on none, which is what the loader insists on.
    meta["2." + std::to_string(i)] = (stateEntries.empty() ? "" : kMarker) + cacheClassName(*cache[i]);
  }
  // The "1." prefix keeps user keys apart from layer metadata, so even a user key such as "0.0.0"
  // cannot collide.
  for (const auto& [key, value] : metadata) meta["1." + key] = value;
  if (!stateEntries.empty()) {
    meta["1." + kReservedPrefix + "version"] = "1";
    meta["1." + kReservedPrefix + "count"] = std::to_string(stateEntries.size());
    std::size_t n = 0;
    // The same n numbers the tensor and the metadata entry with its key name, which is how the
    // loader pairs them again.
    for (const auto& [key, array] : stateEntries) {
      tensors.emplace(kStateTensorPrefix + std::to_string(n), array);
      meta["1." + kReservedPrefix + std::to_string(n) + "_key"] = key;
      ++n;
    }
  }
  arrays::saveSafetensors(url, tensors, meta);
}

PromptCacheSnapshot loadPromptCacheSnapshot(const std::filesystem::path& url) {
  auto contents = arrays::loadSafetensors(url);
  // Tensors of a dtype the caches never hold cannot be a layer's state.
  if (!contents.raw.empty()) corrupt("invalid array key '" + contents.raw.begin()->first + "'.");
  auto groups = groupedMetadata(contents.metadata);
  auto& tensors = contents.arrays;
  // Has to run before the arrays are sorted by layer, because a state tensor's name is not a valid
  // layer key and would be rejected as corrupt.
  auto modelState = extractedState(groups.user, tensors);

  // Marker and state must occur together. A marked file without state, or state without a marker
  // on every layer, is refused.
  if (modelState) {
    if (groups.classNames.empty()) throw KVCacheError("Prompt cache model state is missing its compatibility marker");
    for (auto& name : groups.classNames) {
      if (!startsWith(name, kMarker))
        throw KVCacheError("Prompt cache model state is missing its compatibility marker");
      // Strips the marker so that restoreLayer() sees the plain class name.
      name.erase(0, kMarker.size());
    }
  } else {
    for (const auto& name : groups.classNames)
      if (startsWith(name, kMarker)) throw KVCacheError("Prompt cache compatibility marker has no model state");
  }
  // Both lists are indexed by layer below, so their lengths have to match.
  if (groups.metaStates.size() != groups.classNames.size()) throw KVCacheError("Mismatch in cache counts");
  const std::size_t layers = groups.classNames.size();

  // The inner map orders a layer's arrays by number, where the text order of the keys would put
  // "0.10" before "0.2".
  std::vector<std::map<std::size_t, arrays::Array>> byLayer(layers);
  for (const auto& [key, array] : tensors) {
    auto parts = nonEmptyParts(key);
    std::optional<std::size_t> i, j;
    if (parts.size() == 2) {
      i = parsedIndex(parts[0]);
      j = parsedIndex(parts[1]);
    }
    // Keys need exactly two numeric parts, and an array for a layer without a class name counts as
    // corruption.
    if (!i || !j || *i >= layers) corrupt("invalid array key '" + key + "'.");
    byLayer[*i][*j] = array;
  }

  PromptCacheSnapshot snapshot;
  for (std::size_t i = 0; i < layers; ++i) {
    std::vector<arrays::Array> state;
    for (const auto& [j, array] : byLayer[i]) {
      // Indices must run 0, 1, 2 without gaps. With arrays 0 and 2, the second has j = 2 while
      // state holds one array, so the load fails.
      if (j != state.size()) corrupt("cache " + std::to_string(i) + " has non-contiguous array indices.");
      state.push_back(array);
    }
    snapshot.cache.push_back(restoreLayer(groups.classNames[i], std::move(state), groups.metaStates[i], 0));
  }
  snapshot.metadata = std::move(groups.user);
  snapshot.state = std::move(modelState);
  return snapshot;
}

// Returns only caches and metadata, so a file with model state is refused and the state is not
// silently lost.
std::pair<KVCacheList, std::map<std::string, std::string>> loadPromptCache(const std::filesystem::path& url) {
  auto snapshot = loadPromptCacheSnapshot(url);
  if (snapshot.state)
    throw KVCacheError("Prompt cache contains model state; use loadPromptCacheSnapshot(url:) to restore it");
  return {std::move(snapshot.cache), std::move(snapshot.metadata)};
}

}  // namespace LMCommon
