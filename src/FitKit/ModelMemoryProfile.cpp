/*
 * Converts a model's memory figures between a profile, the cache layouts and JSON, and derives
 * layer and expert shares from them. apply and setKVLayout write cache figures into the fields,
 * kvLayout hands the storable part back, and attentionLayers and expertFraction compute from
 * whatever the fields hold at the time. JSON reading goes through small helpers of two tempers:
 * some throw through fail on a bad value, while lenientInt drops it. from_json fills a local
 * profile and assigns it last, so an exception leaves the caller's object as it was.
 */
#include <FitKit/ModelMemoryProfile.hpp>

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace FitKit {

void ModelMemoryProfile::apply(const ConfigKVLayout& layout) {
  kvHeads = layout.kvHeads;
  headDim = layout.headDim;
  kvLayers = layout.kvLayers;
  // A negative count becomes 0 here. setKVLayout and from_json take the number as it comes, so
  // attentionLayers still has to cope with negative values.
  recurrentLayers = std::max<std::int64_t>(layout.recurrentLayers, 0);
  recurrentStateBytes = layout.recurrentStateBytes;
  swaKVHeads = layout.swaKVHeads;
  swaHeadDim = layout.swaHeadDim;
  slidingWindow = layout.slidingWindow;
}

// Recurrent figures of zero, or a negative layer count, are left absent instead of written.
// setKVLayout turns absent back into 0, so a profile with no recurrent layers survives the round
// trip unchanged.
KVLayout ModelMemoryProfile::kvLayout() const {
  KVLayout l;
  l.kvLayers = kvLayers;
  if (recurrentLayers > 0) l.recurrentLayers = recurrentLayers;
  if (recurrentStateBytes != 0) l.recurrentStateBytes = recurrentStateBytes;
  l.swaKVHeads = swaKVHeads;
  l.swaHeadDim = swaHeadDim;
  l.slidingWindow = slidingWindow;
  return l;
}

void ModelMemoryProfile::setKVLayout(const KVLayout& layout) {
  kvLayers = layout.kvLayers;
  recurrentLayers = layout.recurrentLayers.value_or(0);
  recurrentStateBytes = layout.recurrentStateBytes.value_or(0);
  swaKVHeads = layout.swaKVHeads;
  swaHeadDim = layout.swaHeadDim;
  slidingWindow = layout.slidingWindow;
}

// With 32 layers of which 24 are recurrent and no kvLayers, the result is 8. A kvLayers of 40 on
// the same model is cut to 32.
std::int64_t ModelMemoryProfile::attentionLayers() const {
  std::int64_t cache = 0;
  if (kvLayers) {
    cache = *kvLayers;
  } else if (__builtin_sub_overflow(layers, recurrentLayers, &cache)) {
    // The sign of recurrentLayers tells which way the subtraction overflowed: taking away a
    // negative number runs past the top, a positive one past the bottom. The clamp below then
    // gives the layer count or 0.
    cache = recurrentLayers < 0 ? INT64_MAX : INT64_MIN;
  }
  return std::min(std::max<std::int64_t>(layers, 0), std::max<std::int64_t>(cache, 0));
}

bool ModelMemoryProfile::isMoE() const {
  // Equal counts are dense, and a zero or negative total is ruled out, so expertFraction can
  // divide by it.
  return totalParamsB && moeActiveParamsB && *totalParamsB > 0 && *moeActiveParamsB < *totalParamsB;
}

double ModelMemoryProfile::expertFraction() const {
  if (!isMoE()) return 0;
  // For 30 total and 3 active the derived share is (30 - 1.5) / 30 = 0.95. A stated fraction takes
  // precedence, but a dense profile has already returned 0 above.
  const double f = moeExpertFraction ? *moeExpertFraction : (*totalParamsB - 0.5 * *moeActiveParamsB) / *totalParamsB;
  // Written as a negation so that NaN also ends up as 0.
  if (!(f > 0)) return 0;
  return f > 1 ? 1 : f;
}

namespace {

using nlohmann::json;

// 302 is the id nlohmann uses for type errors; a missing required key is reported the same way, so
// callers handle one exception type.
[[noreturn]] void fail(const json& j, const std::string& key) {
  throw json::type_error::create(302, "memory profile: \"" + key + "\" is missing or has the wrong type", &j);
}

// An explicit null counts as missing. The pointer refers into j and is good as long as j is
// neither changed nor destroyed.
const json* member(const json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}

// Numbers written with a fraction, even 32.0, are refused.
std::optional<std::int64_t> asInt(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  // The library keeps large non-negative integers as unsigned, and get would convert them
  // unchecked to a negative number, so the range is tested first.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return v.get<std::int64_t>();
}

// Unsigned values pass at full 64-bit range; those held as signed pass unless negative.
std::optional<std::uint64_t> asUInt(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  auto s = v.get<std::int64_t>();
  return s < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(s));
}

std::int64_t requiredInt(const json& j, const char* key) {
  const json* v = member(j, key);
  auto n = v ? asInt(*v) : std::nullopt;
  if (!n) fail(j, key);
  return *n;
}

std::optional<std::int64_t> optionalInt(const json& j, const char* key) {
  const json* v = member(j, key);
  if (!v) return std::nullopt;
  auto n = asInt(*v);
  if (!n) fail(j, key);
  return n;
}

std::optional<double> optionalNumber(const json& j, const char* key) {
  const json* v = member(j, key);
  if (!v) return std::nullopt;
  if (!v->is_number()) fail(j, key);
  return v->get<double>();
}

// Unlike optionalInt, a mistyped or oversized value gives nothing instead of failing the profile.
std::optional<std::int64_t> lenientInt(const json& j, const char* key) {
  const json* v = member(j, key);
  return v ? asInt(*v) : std::nullopt;
}

}  // namespace

void to_json(json& j, const ModelMemoryProfile& p) {
  j = json::object();
  j["weightsBytes"] = p.weightsBytes;
  j["layers"] = p.layers;
  j["kvHeads"] = p.kvHeads;
  j["headDim"] = p.headDim;
  if (p.totalParamsB) j["totalParamsB"] = *p.totalParamsB;
  if (p.moeActiveParamsB) j["moeActiveParamsB"] = *p.moeActiveParamsB;
  j["hasVisionProjector"] = p.hasVisionProjector;
  j["mmprojBytes"] = p.mmprojBytes;
  if (p.maxContext) j["maxContext"] = *p.maxContext;
  if (p.slidingWindow) j["slidingWindow"] = *p.slidingWindow;
  if (p.visionFamily) j["visionFamily"] = *p.visionFamily;
  if (p.moeExpertFraction) j["moeExpertFraction"] = *p.moeExpertFraction;
  if (p.kvLayers) j["kvLayers"] = *p.kvLayers;
  j["recurrentLayers"] = p.recurrentLayers;
  j["recurrentStateBytes"] = p.recurrentStateBytes;
  if (p.swaKVHeads) j["swaKVHeads"] = *p.swaKVHeads;
  if (p.swaHeadDim) j["swaHeadDim"] = *p.swaHeadDim;
}

void from_json(const json& j, ModelMemoryProfile& p) {
  if (!j.is_object()) throw json::type_error::create(302, "a memory profile is a JSON object", &j);
  ModelMemoryProfile r;
  {
    const json* v = member(j, "weightsBytes");
    auto n = v ? asUInt(*v) : std::nullopt;
    if (!n) fail(j, "weightsBytes");
    r.weightsBytes = *n;
  }
  r.layers = requiredInt(j, "layers");
  r.kvHeads = requiredInt(j, "kvHeads");
  r.headDim = requiredInt(j, "headDim");
  r.totalParamsB = optionalNumber(j, "totalParamsB");
  r.moeActiveParamsB = optionalNumber(j, "moeActiveParamsB");
  if (const json* v = member(j, "hasVisionProjector")) {
    if (!v->is_boolean()) fail(j, "hasVisionProjector");
    r.hasVisionProjector = v->get<bool>();
  }
  if (const json* v = member(j, "mmprojBytes")) {
    auto n = asUInt(*v);
    if (!n) fail(j, "mmprojBytes");
    r.mmprojBytes = *n;
  }
  r.maxContext = optionalInt(j, "maxContext");
  if (const json* v = member(j, "slidingWindow")) {
    // A window that cannot be read leaves the field empty. JSON exceptions alone are swallowed;
    // others still reach the caller.
    try {
      r.slidingWindow = v->get<SlidingWindow>();
    } catch (const json::exception&) {}
  }
  if (const json* v = member(j, "visionFamily"); v && v->is_string())
    r.visionFamily = visionFamilyFromRawValue(v->get_ref<const std::string&>());
  r.moeExpertFraction = optionalNumber(j, "moeExpertFraction");
  r.kvLayers = lenientInt(j, "kvLayers");
  r.recurrentLayers = lenientInt(j, "recurrentLayers").value_or(0);
  // A negative or mistyped value reads as 0 here, whereas the same mistake in mmprojBytes throws.
  if (const json* v = member(j, "recurrentStateBytes")) r.recurrentStateBytes = asUInt(*v).value_or(0);
  r.swaKVHeads = lenientInt(j, "swaKVHeads");
  r.swaHeadDim = lenientInt(j, "swaHeadDim");
  p = std::move(r);
}

}  // namespace FitKit

// Covers the fields that the defaulted equality compares. A new field joins the equality by itself
// but must be added here by hand; without it equal profiles still hash alike, with more
// collisions.
std::size_t std::hash<FitKit::ModelMemoryProfile>::operator()(const FitKit::ModelMemoryProfile& p) const noexcept {
  return OrvaneCore::hashFields(p.weightsBytes, p.layers, p.kvHeads, p.headDim, p.totalParamsB, p.moeActiveParamsB,
                                p.hasVisionProjector, p.mmprojBytes, p.maxContext, p.slidingWindow, p.visionFamily,
                                p.moeExpertFraction, p.kvLayers, p.recurrentLayers, p.recurrentStateBytes, p.swaKVHeads,
                                p.swaHeadDim);
}
