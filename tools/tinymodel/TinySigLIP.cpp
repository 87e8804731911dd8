// The SigLIP tower tensors the vision folders share, always float32: the
// patch convolution stored channels first as published, the position table,
// the encoder layers and the final norm.
#include <tinymodel/TinyTensors.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>

namespace tinymodel::detail {

using arrays::Array;

// Draws a whole vision tower and adds it to the caller's map under `prefix`, replacing entries of
// the same name. The options are copied with the format set to float32, so the folder's seed still
// drives the values while its quantisation does not reach the tower. Small lambdas bind the map
// and that copy for the shared drawing helpers.
void addSigLIPTower(std::map<std::string, Array>& out, const TinyModelOptions& options, const std::string& prefix,
                    const SigLIPTowerSizes& v) {
  TinyModelOptions tower = options;
  tower.format = WeightFormat::float32;
  auto tensor = [&](const std::string& name, std::int64_t rows, std::int64_t columns, float center, float spread,
                    const std::string& suffix = ".weight") {
    detail::storeDrawn(out, tower, name, rows, columns, center, spread, suffix);
  };
  auto linear = [&](const std::string& name, std::int64_t rows, std::int64_t in) {
    detail::storeDrawnLinear(out, tower, name, rows, in);
  };
  auto layerNorm = [&](const std::string& name, std::int64_t size) {
    detail::storeDrawnLayerNorm(out, tower, name, size);
  };
  const std::int64_t D = v.width, p = v.patch, g = v.image / v.patch;
  const std::string patch = prefix + "embeddings.patch_embedding";
  // The fan-in covers three channels of a patch: a patch of 14 gives 588 inputs and a spread of
  // about ±0.071.
  out[patch + ".weight"] = Array(drawValues(tower, patch + ".weight", static_cast<std::size_t>(D * 3 * p * p), 0.0f,
                                            std::sqrt(3.0f / static_cast<float>(3 * p * p))),
                                 v.channelsLast ? arrays::Shape{D, p, p, 3} : arrays::Shape{D, 3, p, p});
  tensor(patch, D, 0, 0.0f, 0.1f, ".bias");
  // One row per patch of a square grid: image 56 and patch 14 give 4 × 4 = 16 rows.
  tensor(prefix + "embeddings.position_embedding", g * g, D, 0.0f, 0.5f);
  for (std::int64_t i = 0; i < v.layers; ++i) {
    const std::string l = prefix + "encoder.layers." + std::to_string(i) + ".";
    for (const char* name : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(l + "self_attn." + name, D, D);
    layerNorm(l + "layer_norm1", D);
    layerNorm(l + "layer_norm2", D);
    linear(l + "mlp.fc1", v.intermediate, D);
    linear(l + "mlp.fc2", D, v.intermediate);
  }
  layerNorm(prefix + "post_layernorm", D);
}

}  // namespace tinymodel::detail
