/*
 * Turns a Catalogue into the JSON document form, with snake_case keys. Each level has its own
 * function that fills a Writer and takes the finished object from it, so encoded calls modelObject
 * for each model, which calls variant, which calls file. Absent optionals leave their key out,
 * while lists and the picks object are written even when empty. The key strings here are part of
 * the document's format, so renaming a C++ field must not change them.
 */
#include <CatalogKit/Catalogue.hpp>

namespace CatalogKit {

namespace {

using OrvaneCore::JSON;

// Writes the document's own snake_case keys; optional fields only when present.
class Writer {
 public:
  template <class T>
  Writer& put(const char* key, const T& value) {
    object_[key] = encoder_.value(value);
    return *this;
  }
  // Overload resolution prefers this more specialised form for optionals, so callers write present
  // and possibly absent fields the same way. An engaged value is unwrapped and handed to the plain
  // put.
  template <class T>
  Writer& put(const char* key, const std::optional<T>& value) {
    if (value) put(key, *value);
    return *this;
  }
  // Takes JSON that is already built, which goes in as it is without passing through the encoder.
  Writer& putJSON(const char* key, JSON value) {
    object_[key] = std::move(value);
    return *this;
  }
  // Moves the object out, so this must be the last call on a Writer.
  JSON done() { return std::move(object_); }
  const OrvaneCore::JSONEncoder& encoder() const { return encoder_; }

 private:
  JSON object_ = JSON::object();
  OrvaneCore::JSONEncoder encoder_ = OrvaneCore::makeSnakeCaseJSONEncoder();
};

template <class T, class F>
JSON list(const std::vector<T>& items, F&& encode) {
  JSON out = JSON::array();
  for (const auto& item : items) out.push_back(encode(item));
  return out;
}

JSON file(const CatalogueFile& f) {
  return Writer().put("path", f.path).put("size_bytes", f.sizeBytes).put("sha256", f.sha256).done();
}

JSON variant(const CatalogueVariant& v) {
  Writer w;
  w.put("id", v.id).put("engine", v.engine).put("format", v.format).put("quant", v.quant).put("hf_repo", v.hfRepo);
  w.putJSON("files", list(v.files, file));
  // Tested by hand because a nested object goes through putJSON, which has no overload that skips
  // an absent value.
  if (v.mmproj) w.putJSON("mmproj", file(*v.mmproj));
  return w.put("weights_bytes", v.weightsBytes)
      .put("min_tier", v.minTier)
      .put("preferred_for_tiers", v.preferredForTiers)
      .done();
}

JSON architecture(const Architecture& a) {
  return Writer()
      .put("layers", a.layers)
      .put("hidden", a.hidden)
      .put("kv_heads", a.kvHeads)
      .put("head_dim", a.headDim)
      .put("moe_active_b", a.moeActiveB)
      .put("sliding_window", a.slidingWindow)
      .put("swa_layers", a.swaLayers)
      .put("gguf_arch", a.ggufArch)
      .put("mlx_model_type", a.mlxModelType)
      .put("moe_expert_fraction", a.moeExpertFraction)
      .put("kv_layers", a.kvLayers)
      .put("recurrent_layers", a.recurrentLayers)
      .put("recurrent_state_bytes", a.recurrentStateBytes)
      .put("swa_kv_heads", a.swaKVHeads)
      .put("swa_head_dim", a.swaHeadDim)
      .done();
}

JSON modelObject(const CatalogueModel& m) {
  Writer w;
  w.put("id", m.id).put("name", m.name).put("family", m.family).put("publisher", m.publisher);
  w.put("short_description", m.shortDescription).put("long_description", m.longDescription);
  if (m.licence) w.putJSON("licence", Writer().put("name", m.licence->name).put("url", m.licence->url).done());
  w.put("gated", m.gated).put("recommended", m.recommended);
  // Capabilities and sampling have their own toJSON; passing this writer's encoder keeps their
  // encoding in step with the fields around them.
  w.putJSON("capabilities", toJSON(m.capabilities, w.encoder()));
  w.put("params_b", m.paramsB);
  if (m.architecture) w.putJSON("architecture", architecture(*m.architecture));
  w.put("default_context", m.defaultContext).put("max_context", m.maxContext);
  w.putJSON("variants", list(m.variants, variant));
  w.put("tags", m.tags).put("hf_downloads_30d", m.hfDownloads30d).put("added_at", m.addedAt);
  w.put("works_with_agent", m.worksWithAgent).put("draft_for", m.draftFor).put("roles", m.roles);
  if (m.sampling) w.putJSON("sampling", toJSON(*m.sampling, w.encoder()));
  return w.done();
}

}  // namespace

OrvaneCore::JSON Catalogue::encoded() const {
  Writer w;
  w.put("schema_version", schemaVersion)
      .put("generated_at", generatedAt)
      .put("min_app_version", minAppVersion.description())
      .put("memory_tiers", memoryTiers);
  JSON picks = JSON::object();
  // Tier names become keys exactly as they stand in the map.
  for (const auto& [tier, p] : beginnerPicks)
    picks[tier] = Writer().put("chat", p.chat).put("coding", p.coding).put("both", p.both).done();
  w.putJSON("beginner_picks", std::move(picks));
  w.putJSON("models", list(models, modelObject));
  // An engaged but empty map still writes an empty object; only an absent one drops the key.
  if (enginesRequired) {
    JSON engines = JSON::object();
    for (const auto& [k, v] : *enginesRequired) engines[k] = v;
    w.putJSON("engines_required", std::move(engines));
  }
  return w.done();
}

}  // namespace CatalogKit
