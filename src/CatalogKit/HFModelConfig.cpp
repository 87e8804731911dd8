/*
 * Reads a model's config.json into HFModelConfig and resolves the dimensions that a memory
 * estimate needs. fromJSON indexes each object with Members, reads top-level dimensions strictly
 * and nested or layout keys leniently, and stores both levels side by side. The effective… methods
 * choose between the levels only when asked, so the decoded values stay as they were given.
 * kvLayout builds on those methods and adds the merged layout keys.
 */
#include <CatalogKit/HFModelConfig.hpp>

#include <CatalogKit/Catalogue.hpp>

namespace CatalogKit {

namespace {

using OrvaneCore::DecodingError;
using OrvaneCore::JSON;

// One object's members under their converted (camelCase) keys; a later
// member whose key converts to the same name replaces an earlier one.
class Members {
 public:
  // The map holds pointers into the given object, so that object must outlive this one and stay
  // unchanged meanwhile.
  explicit Members(const JSON& object) {
    if (!object.is_object()) throw DecodingError::typeMismatch("Expected to decode a configuration from an object.");
    for (auto it = object.begin(); it != object.end(); ++it) converted_[camelCaseKey(it.key())] = &it.value();
  }

  // A missing key and an explicit null look the same to callers: both give a null pointer.
  const JSON* find(const char* key) const {
    auto it = converted_.find(key);
    return it == converted_.end() || it->second->is_null() ? nullptr : it->second;
  }

  // Absence is accepted but a value of the wrong type throws. The error is rethrown with the key
  // in front, keeping its kind, so the message shows which member failed.
  template <class T>
  std::optional<T> strict(const char* key) const {
    const JSON* v = find(key);
    if (!v) return std::nullopt;
    try {
      return OrvaneCore::JSONDecoder().value<T>(*v);
    } catch (const DecodingError& e) {
      throw DecodingError(e.kind(), std::string("\"") + key + "\": " + e.description());
    }
  }

  // A value of the wrong type is treated as absent, so one odd key does not fail the whole
  // configuration.
  template <class T>
  std::optional<T> lenient(const char* key) const {
    try {
      return strict<T>(key);
    } catch (const DecodingError&) {
      return std::nullopt;
    }
  }

 private:
  std::map<std::string, const JSON*> converted_;
};

// Used for both the top level and the nested text configuration, so the two sets can be merged key
// by key.
HFModelConfig::LayoutKeys readLayout(const Members& m) {
  HFModelConfig::LayoutKeys k;
  k.layerTypes = m.lenient<std::vector<std::string>>("layerTypes");
  k.fullAttentionInterval = m.lenient<std::int64_t>("fullAttentionInterval");
  k.numKvSharedLayers = m.lenient<std::int64_t>("numKvSharedLayers");
  k.globalHeadDim = m.lenient<std::int64_t>("globalHeadDim");
  k.numGlobalKeyValueHeads = m.lenient<std::int64_t>("numGlobalKeyValueHeads");
  k.slidingWindow = m.lenient<std::int64_t>("slidingWindow");
  k.slidingWindowPattern = m.lenient<std::int64_t>("slidingWindowPattern");
  k.useSlidingWindow = m.lenient<bool>("useSlidingWindow");
  k.linearConvKernelDim = m.lenient<std::int64_t>("linearConvKernelDim");
  k.linearNumKeyHeads = m.lenient<std::int64_t>("linearNumKeyHeads");
  k.linearNumValueHeads = m.lenient<std::int64_t>("linearNumValueHeads");
  k.linearKeyHeadDim = m.lenient<std::int64_t>("linearKeyHeadDim");
  k.linearValueHeadDim = m.lenient<std::int64_t>("linearValueHeadDim");
  return k;
}

// Presence decides, not the value: a first value of 0 or false still wins over the second.
template <class T>
std::optional<T> either(const std::optional<T>& first, const std::optional<T>& second) {
  return first ? first : second;
}

}  // namespace

HFModelConfig::LayoutKeys HFModelConfig::LayoutKeys::merged(const std::optional<LayoutKeys>& other) const {
  if (!other) return *this;
  const LayoutKeys& o = *other;
  // The initialisers are matched to LayoutKeys by position. Their order must follow the
  // declaration order of the fields, because a swap between two integer keys would still compile.
  return {either(layerTypes, o.layerTypes),
          either(fullAttentionInterval, o.fullAttentionInterval),
          either(numKvSharedLayers, o.numKvSharedLayers),
          either(globalHeadDim, o.globalHeadDim),
          either(numGlobalKeyValueHeads, o.numGlobalKeyValueHeads),
          either(slidingWindow, o.slidingWindow),
          either(slidingWindowPattern, o.slidingWindowPattern),
          either(useSlidingWindow, o.useSlidingWindow),
          either(linearConvKernelDim, o.linearConvKernelDim),
          either(linearNumKeyHeads, o.linearNumKeyHeads),
          either(linearNumValueHeads, o.linearNumValueHeads),
          either(linearKeyHeadDim, o.linearKeyHeadDim),
          either(linearValueHeadDim, o.linearValueHeadDim)};
}

HFModelConfig HFModelConfig::decode(std::string_view json) { return fromJSON(OrvaneCore::JSONDecoder::parse(json)); }

// Throws when the root, the quantisation block or the text configuration is not an object, or when
// a strictly read key has the wrong type. Null blocks count as absent.
HFModelConfig HFModelConfig::fromJSON(const JSON& json) {
  const Members m(json);
  HFModelConfig c;
  c.modelType = m.strict<std::string>("modelType");
  if (const JSON* q = m.find("quantization")) {
    if (!q->is_object()) throw DecodingError::typeMismatch("\"quantization\": Expected an object.");
    const Members qm(*q);
    c.quantization = Quantization{qm.strict<std::int64_t>("bits"), qm.strict<std::int64_t>("groupSize")};
  }
  c.numHiddenLayers = m.strict<std::int64_t>("numHiddenLayers");
  c.numAttentionHeads = m.strict<std::int64_t>("numAttentionHeads");
  c.numKeyValueHeads = m.strict<std::int64_t>("numKeyValueHeads");
  c.hiddenSize = m.strict<std::int64_t>("hiddenSize");
  c.headDim = m.strict<std::int64_t>("headDim");
  c.maxPositionEmbeddings = m.strict<std::int64_t>("maxPositionEmbeddings");
  // This strict read means a top-level sliding window of the wrong type throws, even though
  // readLayout would later have let the same key pass.
  c.slidingWindow = m.strict<std::int64_t>("slidingWindow");
  // Leniency applies to the members inside the text configuration, not to the block itself, which
  // must be an object.
  if (const JSON* t = m.find("textConfig")) {
    if (!t->is_object()) throw DecodingError::typeMismatch("\"text_config\": Expected an object.");
    const Members tm(*t);
    TextConfig text;
    text.numHiddenLayers = tm.lenient<std::int64_t>("numHiddenLayers");
    text.numAttentionHeads = tm.lenient<std::int64_t>("numAttentionHeads");
    text.numKeyValueHeads = tm.lenient<std::int64_t>("numKeyValueHeads");
    text.hiddenSize = tm.lenient<std::int64_t>("hiddenSize");
    text.headDim = tm.lenient<std::int64_t>("headDim");
    text.maxPositionEmbeddings = tm.lenient<std::int64_t>("maxPositionEmbeddings");
    text.layout = readLayout(tm);
    c.textConfig = text;
  }
  // Only presence matters here; the contents of the vision block are not read.
  if (m.find("visionConfig")) c.visionConfig = VisionConfig{};
  // The layout is set even when none of its keys was found, so after decoding, its presence does
  // not show that a layout key exists.
  c.layout = readLayout(m);
  return c;
}

// The top level wins and the nested text configuration fills the gap. The layer count follows the
// same rule.
std::optional<std::int64_t> HFModelConfig::effectiveContextLength() const {
  return either(maxPositionEmbeddings, textConfig ? textConfig->maxPositionEmbeddings : std::nullopt);
}

std::optional<std::int64_t> HFModelConfig::effectiveLayers() const {
  return either(numHiddenLayers, textConfig ? textConfig->numHiddenLayers : std::nullopt);
}

// KV heads at either level are tried before attention heads at either level. With 32 attention
// heads at the top and 8 KV heads nested, the answer is 8; falling back one level at a time would
// give 32.
std::optional<std::int64_t> HFModelConfig::effectiveKVHeads() const {
  if (numKeyValueHeads) return numKeyValueHeads;
  if (textConfig && textConfig->numKeyValueHeads) return textConfig->numKeyValueHeads;
  if (numAttentionHeads) return numAttentionHeads;
  return textConfig ? textConfig->numAttentionHeads : std::nullopt;
}

// An explicit head size at either level comes first. Otherwise a hidden size of 4096 over 32 heads
// gives 128, with integer division dropping a remainder. The two operands are resolved separately,
// so they may come from different levels.
std::optional<std::int64_t> HFModelConfig::effectiveHeadDim() const {
  if (auto d = either(headDim, textConfig ? textConfig->headDim : std::nullopt)) return d;
  auto hidden = either(hiddenSize, textConfig ? textConfig->hiddenSize : std::nullopt);
  auto heads = either(numAttentionHeads, textConfig ? textConfig->numAttentionHeads : std::nullopt);
  // A head count of zero or less gives no answer, which also keeps the division below from
  // dividing by zero.
  if (!hidden || !heads || *heads <= 0) return std::nullopt;
  return *hidden / *heads;
}

std::optional<FitKit::ConfigKVLayout> HFModelConfig::kvLayout() const {
  auto layers = effectiveLayers(), kvHeads = effectiveKVHeads(), dim = effectiveHeadDim();
  if (!layers || !kvHeads || !dim) return std::nullopt;
  LayoutKeys keys;
  if (textConfig && textConfig->layout) {
    // For layout keys the nested set wins and the top level fills gaps, the reverse of the
    // dimensions above.
    keys = textConfig->layout->merged(layout);
  } else if (layout) {
    keys = *layout;
  }
  // The input starts from the three resolved dimensions; layout keys that are absent are passed on
  // as absent.
  FitKit::ConfigKVLayout::Input in(*layers, *kvHeads, *dim);
  in.layerTypes = keys.layerTypes;
  in.fullAttentionInterval = keys.fullAttentionInterval;
  in.numKVSharedLayers = keys.numKvSharedLayers;
  in.globalHeadDim = keys.globalHeadDim;
  in.numGlobalKVHeads = keys.numGlobalKeyValueHeads;
  in.slidingWindow = keys.slidingWindow;
  in.slidingWindowPattern = keys.slidingWindowPattern;
  in.useSlidingWindow = keys.useSlidingWindow;
  in.linearConvKernel = keys.linearConvKernelDim;
  in.linearKeyHeads = keys.linearNumKeyHeads;
  in.linearValueHeads = keys.linearNumValueHeads;
  in.linearKeyHeadDim = keys.linearKeyHeadDim;
  in.linearValueHeadDim = keys.linearValueHeadDim;
  return FitKit::ConfigKVLayout(in);
}

}  // namespace CatalogKit
