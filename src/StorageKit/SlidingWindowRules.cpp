/*
 * Works out from GGUF header metadata which layers keep a key/value cache, which of those use a
 * sliding window and which hold recurrent state instead. kvLayout drives this in numbered steps
 * that build per-layer flags; later steps read the flags of earlier ones, so their order matters.
 * Values in the file mostly go before the per-architecture tables, which are built on first use
 * and then only read. swaLayers and slidingWindow supply the window part, while parameterCounts
 * stands apart and works from the tensor directory alone.
 */
#include <StorageKit/SlidingWindowRules.hpp>

#include <algorithm>
#include <limits>

namespace StorageKit {

namespace {

constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// Saturating arithmetic on non-negative counts: a damaged file's sizes give a
// huge figure instead of wrapping.
std::int64_t satMul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? int64Max : r;
}
std::int64_t satAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  return __builtin_add_overflow(a, b, &r) ? int64Max : r;
}

// A value with neither a bool nor an integer reading counts as false.
bool truthReading(const GGUFValue& v) {
  if (auto b = std::get_if<bool>(&v.value)) return *b;
  auto i = v.intValue();
  return i && *i != 0;
}

// Absent both for a missing key and for a value without an integer reading. Unlike archCount it
// lets zero and negative values through, so callers test the range themselves.
std::optional<std::int64_t> archInt(const std::string& key, const std::string& arch, const GGUFMetadata& md) {
  auto v = SlidingWindowRules::archValue(key, arch, md);
  return v ? v->intValue() : std::nullopt;
}

// The pointer leads into the caller's metadata and lives only as long as that entry; null covers a
// missing key and a value that is no array.
const GGUFValue::Array* archArray(const std::string& key, const std::string& arch, const GGUFMetadata& md) {
  auto v = SlidingWindowRules::archValue(key, arch, md);
  return v ? std::get_if<GGUFValue::Array>(&v->value) : nullptr;
}

}  // namespace

const std::unordered_map<std::string, SlidingWindowRules::Rule>& SlidingWindowRules::rules() {
  // Columns follow the order of Rule's members. The exaone4 row closes each run of four layers
  // with a full-attention one, falls back to a window of 4096 and yields a window only for a model
  // of exactly 64 layers.
  static const std::unordered_map<std::string, Rule> table{
      {"gemma2", {2, false, 4096, {}, {}}},     {"gemma3", {6, false, {}, {}, {}}},
      {"gemma3n", {5, false, {}, {}, {}}},      {"gemma4", {6, false, {}, {}, {}}},
      {"gpt-oss", {2, false, {}, {}, {}}},      {"cohere2", {4, false, {}, {}, {}}},
      {"cohere2moe", {4, true, {}, {}, {}}},    {"olmo2", {4, false, {}, {}, {}}},
      {"exaone4", {4, false, 4096, {}, 64}},    {"exaone-moe", {4, false, 128, {}, {}}},
      {"afmoe", {4, false, {}, {}, {}}},        {"smallthinker", {4, true, {}, 4096, {}}},
      {"laguna", {4, true, {}, {}, {}}},        {"mellum", {4, false, {}, {}, {}}},
      {"plamo3", {8, false, {}, {}, {}}},       {"limite", {4, false, {}, {}, {}}},
      {"muse-glimmer", {4, false, {}, {}, {}}}, {"ricursive", {5, false, {}, {}, {}}},
  };
  return table;
}

// An entry without a number has no interval of its own: unless the file gives a positive one,
// kvLayout goes on to judge recurrent layers by their KV heads.
const std::unordered_map<std::string, std::optional<std::int64_t>>& SlidingWindowRules::hybridAttentionIntervals() {
  static const std::unordered_map<std::string, std::optional<std::int64_t>> table{
      {"qwen35", 4},
      {"qwen35moe", 4},
      {"qwen3next", 4},
      {"qwen4exp", 4},
      {"minimax-01", 8},
      {"clover-moe", std::nullopt},
      {"zonos3", std::nullopt},
  };
  return table;
}

const std::unordered_map<std::string, std::int64_t>& SlidingWindowRules::kvLayersFromStart() {
  static const std::unordered_map<std::string, std::int64_t> table{{"gemma3n", 20}};
  return table;
}

const GGUFValue* SlidingWindowRules::archValue(const std::string& key, const std::string& architecture,
                                               const GGUFMetadata& metadata) {
  auto it = metadata.find(architecture + "." + key);
  return it == metadata.end() ? nullptr : &it->second;
}

std::int64_t SlidingWindowRules::archCount(const std::string& key, const std::string& architecture,
                                           const GGUFMetadata& metadata) {
  auto v = archInt(key, architecture, metadata);
  return v && *v > 0 ? *v : 0;
}

// With pattern 4 the flags run true, true, true, false, or false, true, true, true when denseFirst
// is set; pattern 1 makes every layer full-attention. A pattern of zero or less returns before the
// modulo, which could not take a zero. Counts above maxLayerCount are cut here, whereas swaLayers
// refuses them.
std::vector<bool> SlidingWindowRules::swaFlags(std::int64_t layerCount, std::int64_t pattern, bool denseFirst) {
  if (layerCount <= 0) return {};
  std::int64_t n = std::min(layerCount, maxLayerCount);
  std::vector<bool> flags(static_cast<std::size_t>(n), true);
  if (pattern <= 0) return flags;
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t r = i % pattern;
    flags[static_cast<std::size_t>(i)] = denseFirst ? r != 0 : r < pattern - 1;
  }
  return flags;
}

// An incomplete last run counts too: 10 layers with pattern 4, full attention last, leave out
// layers 3 and 7 and give 8.
std::int64_t SlidingWindowRules::swaLayerCount(std::int64_t layerCount, std::int64_t pattern, bool denseFirst) {
  auto flags = swaFlags(layerCount, pattern, denseFirst);
  return std::count(flags.begin(), flags.end(), true);
}

std::optional<std::vector<bool>> SlidingWindowRules::swaLayers(const std::string& architecture, std::int64_t layerCount,
                                                               const GGUFMetadata& metadata) {
  auto rule = rules().find(architecture);
  if (rule == rules().end() || layerCount <= 0 || layerCount > maxLayerCount) return std::nullopt;
  std::int64_t pattern = rule->second.pattern;
  // An array in the file sets the layers one by one; layers beyond its end stay full-attention and
  // surplus entries are ignored. An integer only replaces the table's pattern, keeping its
  // denseFirst, and zero or less makes all layers windowed.
  if (auto v = archValue("attention.sliding_window_pattern", architecture, metadata)) {
    if (auto array = std::get_if<GGUFValue::Array>(&v->value)) {
      std::vector<bool> flags(static_cast<std::size_t>(layerCount), false);
      auto n = std::min(flags.size(), array->size());
      for (std::size_t i = 0; i < n; ++i) flags[i] = truthReading((*array)[i]);
      return flags;
    }
    if (auto p = v->intValue()) pattern = *p;
  }
  return swaFlags(layerCount, pattern, rule->second.denseFirst);
}

std::optional<FitKit::SlidingWindow> SlidingWindowRules::slidingWindow(const std::string& architecture,
                                                                       std::optional<std::int64_t> layerCount,
                                                                       std::optional<std::int64_t> kvLayerLimit,
                                                                       const GGUFMetadata& metadata) {
  auto it = rules().find(architecture);
  if (it == rules().end() || !layerCount || *layerCount <= 0) return std::nullopt;
  const Rule& rule = it->second;
  // Compared with the whole layer count, not the limited one, so cache sharing does not change
  // whether the rule applies.
  if (rule.onlyForLayerCount && *rule.onlyForLayerCount != *layerCount) return std::nullopt;
  std::int64_t n = kvLayerLimit ? std::min(*layerCount, *kvLayerLimit) : *layerCount;
  if (n <= 0) return std::nullopt;
  std::optional<std::int64_t> window;
  if (auto fileWindow = archInt("attention.sliding_window", architecture, metadata)) {
    // A zero in the file switches the window off, even for an architecture with a forced window.
    // The forced window replaces a non-zero file value only: smallthinker with 2048 in the file
    // gets 4096, but without the key it gets no window.
    if (*fileWindow == 0) return std::nullopt;
    window = rule.forcedWindow ? rule.forcedWindow : fileWindow;
  } else {
    window = rule.defaultWindow;
  }
  if (!window || *window < 1) return std::nullopt;
  // Only the first n layers are counted. For gemma3 with 26 layers, no limit and no pattern in the
  // file, layers 5, 11, 17 and 23 are full-attention, leaving 22 windowed.
  auto flags = swaLayers(architecture, n, metadata);
  std::int64_t c = flags ? std::count(flags->begin(), flags->end(), true) : 0;
  if (c == 0) return std::nullopt;
  return FitKit::SlidingWindow{*window, c};
}

std::int64_t SlidingWindowRules::recurrentStateBytes(const std::string& architecture, const GGUFMetadata& metadata) {
  auto count = [&](const char* key) { return archCount(key, architecture, metadata); };
  std::int64_t conv = count("ssm.conv_kernel"), inner = count("ssm.inner_size"), state = count("ssm.state_size"),
               groups = count("ssm.group_count");
  if (conv > 0 || state > 0) {
    // The max keeps a missing kernel size from giving -1 here. With conv 4, inner 10, state 2 and
    // no groups, convState is 3 * 10 = 30, and the result is 4 * (30 + 20) = 200.
    std::int64_t convState =
        satMul(std::max<std::int64_t>(conv - 1, 0), satAdd(inner, satMul(2, satMul(groups, state))));
    return satMul(4, satAdd(convState, satMul(state, inner)));
  }
  std::int64_t l = count("shortconv.l_cache");
  // Without this return, l - 1 would be negative and kvLayout would turn the result into a huge
  // unsigned size.
  if (l == 0) return 0;
  return satMul(4, satMul(count("embedding_length"), l - 1));
}

GGUFKVLayout SlidingWindowRules::kvLayout(const std::string& architecture, std::int64_t layerCount,
                                          const GGUFMetadata& metadata) {
  GGUFKVLayout layout;
  const std::string& A = architecture;
  // A negative count is read as no layers; an absurd one gives no per-layer layout.
  if (layerCount > maxLayerCount) return layout;
  const std::int64_t N = std::max<std::int64_t>(layerCount, 0);
  const auto n = static_cast<std::size_t>(N);

  // 1. Next-token-prediction layers at the end.
  std::int64_t P = archInt("nextn_predict_layers", A, metadata).value_or(0);
  // Capping at N keeps F from going negative. The trailing E layers are never marked recurrent by
  // the interval or by zero heads; only the file's own list can mark them.
  std::int64_t E = P > 0 ? std::min(P, N) : 0;
  std::int64_t F = N - E;

  // 2. Per-layer KV heads.
  std::optional<std::vector<std::int64_t>> H;
  if (auto array = archArray("attention.head_count_kv", A, metadata); array && !array->empty()) {
    std::vector<std::int64_t> heads;
    for (const auto& e : *array) {
      auto v = e.intValue();
      // One unreadable entry discards the whole list, so H is either complete or absent.
      if (!v) break;
      heads.push_back(*v);
    }
    if (heads.size() == array->size()) H = std::move(heads);
  }

  // 3. Recurrent layers.
  std::vector<bool> R(n, false);
  std::optional<std::int64_t> interval;
  if (auto hybrid = hybridAttentionIntervals().find(A); hybrid != hybridAttentionIntervals().end()) {
    if (auto fileInterval = archInt("full_attention_interval", A, metadata)) {
      // A file interval of zero or less leaves the interval unset instead of falling back to the
      // table's.
      if (*fileInterval > 0) interval = fileInterval;
    } else if (hybrid->second && *hybrid->second > 0) {
      interval = hybrid->second;
    }
  }
  auto hasZeroAndPositive = [](const std::vector<std::int64_t>& h) {
    return std::any_of(h.begin(), h.end(), [](auto x) { return x == 0; }) &&
           std::any_of(h.begin(), h.end(), [](auto x) { return x > 0; });
  };
  // The first source that applies decides: the file's marks, then the interval, then KV heads.
  if (auto marks = archArray("attention.recurrent_layers", A, metadata); marks && !marks->empty()) {
    for (std::size_t i = 0; i < std::min(n, marks->size()); ++i) R[i] = truthReading((*marks)[i]);
  } else if (interval) {
    // With interval 4, layers 3, 7, 11 and so on are attention layers and the others recurrent.
    for (std::int64_t i = 0; i < F; ++i) R[static_cast<std::size_t>(i)] = (i + 1) % *interval != 0;
  } else if (H && hasZeroAndPositive(*H)) {
    std::optional<std::vector<std::int64_t>> FF;
    if (auto ff = archArray("feed_forward_length", A, metadata)) {
      FF.emplace();
      for (const auto& e : *ff) FF->push_back(e.intValue().value_or(0));
    }
    auto limit = std::min(H->size(), static_cast<std::size_t>(F));
    // Zero heads alone do not make a layer recurrent when its feed-forward length is known and
    // non-zero. Heads {0, 4, 0} with lengths {0, 8, 8} mark layer 0 only; layer 2 merely has no
    // cache.
    for (std::size_t i = 0; i < limit; ++i) R[i] = (*H)[i] == 0 && (!FF || i >= FF->size() || (*FF)[i] == 0);
  }

  // 4. Recurrent state.
  layout.recurrentLayers = std::count(R.begin(), R.end(), true);
  if (layout.recurrentLayers > 0)
    layout.recurrentStateBytes = static_cast<std::uint64_t>(recurrentStateBytes(A, metadata));

  // 5. Cache-owning leading layers.
  std::int64_t S = archInt("attention.shared_kv_layers", A, metadata).value_or(0);
  // K stays within 0 to N, which the indexing of R and isKV below relies on. A positive count in
  // the file goes before the table: gemma3n with 35 layers and no such key gets 20.
  std::int64_t K;
  if (S > 0) {
    K = std::max<std::int64_t>(N - S, 0);
  } else if (auto fromStart = kvLayersFromStart().find(A); fromStart != kvLayersFromStart().end()) {
    K = std::min(N, fromStart->second);
  } else {
    K = N;
  }

  // 6. KV layers.
  std::vector<bool> isKV(n, false);
  for (std::size_t i = 0; i < static_cast<std::size_t>(K); ++i)
    isKV[i] = !R[i] && (!H || i >= H->size() || (*H)[i] != 0);
  std::int64_t W = std::count(isKV.begin(), isKV.end(), true);
  if (W < N) layout.kvLayers = W;

  // 7. Sliding window, counted over KV layers when recurrent layers interleave.
  auto kFlags = swaLayers(A, K, metadata);
  layout.slidingWindow = slidingWindow(A, N, K, metadata);
  if (layout.slidingWindow && layout.recurrentLayers > 0) {
    // slidingWindow knows nothing of recurrent layers, so its count may include them; only
    // windowed layers that own a cache are kept.
    std::int64_t c = 0;
    for (std::size_t i = 0; kFlags && i < kFlags->size(); ++i)
      if (isKV[i] && (*kFlags)[i]) ++c;
    if (c == 0)
      layout.slidingWindow.reset();
    else
      layout.slidingWindow->layers = c;
  }

  // 8. Head size of the sliding-window layers.
  if (auto k = archInt("attention.key_length_swa", A, metadata); k && *k >= 1) {
    std::int64_t v = archInt("attention.value_length_swa", A, metadata).value_or(*k);
    // The mean of key and value length, 256 and 128 giving 192; the 128-bit sum cannot overflow.
    layout.swaHeadDim = static_cast<std::int64_t>((static_cast<__int128>(*k) + v) / 2);
  }

  // 9. KV heads from the per-layer list, split by window where there is one.
  if (H) {
    std::optional<std::int64_t> full, windowed;
    bool split = layout.slidingWindow && kFlags;
    for (std::size_t i = 0; i < std::min(H->size(), static_cast<std::size_t>(K)); ++i) {
      if (!isKV[i]) continue;
      // Each group keeps its largest head count: heads {4, 4, 8} with flags true, true, false give
      // 4 windowed and 8 full. Without a window, all go to the full group.
      auto& target = split && (*kFlags)[i] ? windowed : full;
      target = std::max(target.value_or((*H)[i]), (*H)[i]);
    }
    layout.kvHeads = full;
    layout.swaKVHeads = windowed;
  }
  return layout;
}

std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>> SlidingWindowRules::parameterCounts(
    const std::vector<GGUFTensorInfo>& tensors, std::optional<std::int64_t> expertCount,
    std::optional<std::int64_t> expertUsedCount) {
  if (tensors.empty()) return {std::nullopt, std::nullopt};
  std::uint64_t total = 0, experts = 0;
  for (const auto& t : tensors) {
    total += t.elementCount();
    if (t.name.find("_exps") != std::string::npos) experts += t.elementCount();
  }
  // Without a usable expert split only the total is reported. Testing experts against total also
  // keeps the subtraction below from wrapping.
  if (!expertCount || !expertUsedCount || *expertCount <= 0 || *expertUsedCount <= 0 ||
      *expertUsedCount >= *expertCount || experts == 0 || experts > total)
    return {total, std::nullopt};
  // With 100 parameters, 80 of them in experts and 2 of 8 experts used, the share is 20 and the
  // active count 20 + 20 = 40. Doubles keep the product from overflowing an integer.
  double share =
      static_cast<double>(*expertUsedCount) * static_cast<double>(experts) / static_cast<double>(*expertCount);
  // The share is below `experts`, but rounding to double may lift it to 2^64.
  std::uint64_t used = share >= 18446744073709551615.0 ? experts : static_cast<std::uint64_t>(share);
  return {total, (total - experts) + used};
}

}  // namespace StorageKit
