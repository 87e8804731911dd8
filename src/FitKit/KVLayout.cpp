/*
 * Reads and writes the optional cache shape of a model as JSON and hashes it. Two helpers turn a
 * missing, non-integer or out-of-range value into an absent one. The layout reader stores that
 * absence, while the sliding-window reader throws; the layout reader catches this and drops just
 * the window.
 */
#include <FitKit/KVLayout.hpp>

#include <nlohmann/json.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace FitKit {

namespace {

std::optional<std::int64_t> readInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Without this test a value above INT64_MAX would come out of the conversion as a negative
  // number.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return it->get<std::int64_t>();
}

std::optional<std::uint64_t> readUInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // Taken directly so that the upper half of the unsigned range survives; going through int64_t
  // would lose it.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

}  // namespace

void to_json(nlohmann::json& j, const SlidingWindow& w) {
  j = nlohmann::json{{"tokens", w.tokens}, {"layers", w.layers}};
}

void from_json(const nlohmann::json& j, SlidingWindow& w) {
  auto tokens = readInt(j, "tokens"), layers = readInt(j, "layers");
  // Both figures are needed, since one alone describes no window. The object test can follow the
  // reads because find on a non-object just returns end. Zero and negative integers are accepted
  // here; kvCacheBytes ignores a window with either figure below 1.
  if (!j.is_object() || !tokens || !layers)
    throw nlohmann::json::type_error::create(302, "a sliding window needs integer \"tokens\" and \"layers\"", &j);
  w = {*tokens, *layers};
}

void to_json(nlohmann::json& j, const KVLayout& l) {
  j = nlohmann::json::object();
  if (l.kvLayers) j["kvLayers"] = *l.kvLayers;
  if (l.recurrentLayers) j["recurrentLayers"] = *l.recurrentLayers;
  if (l.recurrentStateBytes) j["recurrentStateBytes"] = *l.recurrentStateBytes;
  if (l.swaKVHeads) j["swaKVHeads"] = *l.swaKVHeads;
  if (l.swaHeadDim) j["swaHeadDim"] = *l.swaHeadDim;
  if (l.slidingWindow) j["slidingWindow"] = *l.slidingWindow;
}

void from_json(const nlohmann::json& j, KVLayout& l) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a KV layout is a JSON object", &j);
  // Clears the target first, so a window left from an earlier value can't survive when the key is
  // missing or unreadable.
  l = {};
  l.kvLayers = readInt(j, "kvLayers");
  l.recurrentLayers = readInt(j, "recurrentLayers");
  l.recurrentStateBytes = readUInt(j, "recurrentStateBytes");
  l.swaKVHeads = readInt(j, "swaKVHeads");
  l.swaHeadDim = readInt(j, "swaHeadDim");
  if (auto it = j.find("slidingWindow"); it != j.end()) {
    try {
      l.slidingWindow = it->get<SlidingWindow>();
    } catch (const nlohmann::json::exception&) {}
  }
}

}  // namespace FitKit

std::size_t std::hash<FitKit::SlidingWindow>::operator()(const FitKit::SlidingWindow& w) const noexcept {
  return OrvaneCore::hashFields(w.tokens, w.layers);
}

std::size_t std::hash<FitKit::KVLayout>::operator()(const FitKit::KVLayout& l) const noexcept {
  return OrvaneCore::hashFields(l.kvLayers, l.recurrentLayers, l.recurrentStateBytes, l.swaKVHeads, l.swaHeadDim,
                                l.slidingWindow);
}
