/*
 * Encodes batches of flattened picture patches into hidden states. The embeddings project each
 * patch row and add a position table resized to that picture's grid, then the encoder layers run
 * in order and a layer norm finishes. The batch keeps one common row count throughout, so the
 * caller has to use the grids again to pick out each picture's own rows.
 */
#include <LMVision/families/lfm2vl/LFM2VLVision.hpp>

#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/gemma3/SigLIPVision.hpp>

#include <LMCommon/layers/InterpolationUtils.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision::LFM2VLVision {

using arrays::Array;

// The table's num_patches rows must equal side · side, because positions reshapes it to that
// square.
VisionEmbeddings::VisionEmbeddings(const LFM2VLConfiguration::VisionConfiguration& v, std::int64_t side)
    : width_(v.hiddenSize), side_(side) {
  setChild("patch_embedding",
           std::make_shared<arrays::nn::Linear>(v.numChannels * v.patchSize * v.patchSize, v.hiddenSize, true));
  setChild("position_embedding", std::make_shared<arrays::nn::Embedding>(v.numPatches, v.hiddenSize));
}

// The table goes from [side², D] to [1, D, side, side], so that the filter works over the last two
// axes, and comes back as [h·w, D]. The row-major order matches the order in which the processor
// flattens patches.
Array VisionEmbeddings::positions(const PatchGrid& grid) const {
  const auto [h, w] = grid;
  const Array table = child("position_embedding")->parameter("weight");
  const Array square =
      arrays::expandDims(arrays::transpose(arrays::reshape(table, {side_, side_, width_}), {2, 0, 1}), 0);
  const Array resized =
      LMCommon::bicubicInterpolate(square, LMCommon::InterpolationSize{h, w}, std::nullopt, false, false);
  return arrays::transpose(arrays::reshape(resized, {width_, h * w}), {1, 0});
}

Array VisionEmbeddings::operator()(const Array& pixels, const std::vector<PatchGrid>& grids) const {
  const Array weight =
      child("patch_embedding")->hasParameter("weight") ? child("patch_embedding")->parameter("weight") : Array();
  // Pixels follow the weight's type when that is floating. A weight stored as integers, as in a
  // quantised layer, leaves the pixels as they are.
  const Array input =
      weight.valid() && arrays::isFloating(weight.dtype()) ? arrays::astype(pixels, weight.dtype()) : pixels;
  const Array patches = applyVisionLinear(*this, "patch_embedding", input);
  const std::int64_t rows = pixels.dim(1);
  std::vector<Array> all;
  for (const PatchGrid& grid : grids) {
    const std::int64_t used = grid.first * grid.second;
    // Checked before resizing, since a grid of 4 × 6 needs 24 rows and a smaller batch could not
    // hold its positions.
    if (grid.first < 1 || grid.second < 1 || used > rows)
      throw LMCommon::ModelFactoryError::invalidConfiguration(
          "LFM2VL: a picture's patch grid " + std::to_string(grid.first) + " x " + std::to_string(grid.second) +
          " does not fit its " + std::to_string(rows) + " rows");
    Array p = positions(grid);
    // Rows past the picture's own repeat its first position.
    if (used < rows)
      p = arrays::concatenate({p, arrays::broadcastTo(arrays::sliceAxis(p, 0, 0, 1), {rows - used, width_})}, 0);
    all.push_back(p);
  }
  // The sum is done in the patches' type, so a table of another precision does not change the type
  // the encoder sees.
  return arrays::add(patches, arrays::astype(arrays::stack(all, 0), patches.dtype()));
}

// Child names form the weight paths, so renaming one would stop the published keys from matching.
VisionModel::VisionModel(const LFM2VLConfiguration& c) {
  const auto& v = c.visionConfiguration;
  setChild("embeddings", std::make_shared<VisionEmbeddings>(v, c.positionTableSide()));
  SigLIPVisionSettings settings;
  settings.hiddenSize = v.hiddenSize;
  settings.intermediateSize = v.intermediateSize;
  settings.attentionHeads = v.numAttentionHeads;
  settings.layerNormEps = v.layerNormEps;
  std::vector<std::shared_ptr<arrays::nn::Module>> layers;
  for (std::int64_t i = 0; i < c.encoderLayers(); ++i) layers.push_back(std::make_shared<SigLIPEncoderLayer>(settings));
  auto encoder = std::make_shared<arrays::nn::Module>();
  encoder->setChildren("layers", std::move(layers));
  setChild("encoder", encoder);
  setChild("post_layernorm", std::make_shared<VisionLayerNorm>(v.hiddenSize, v.layerNormEps));
}

// The casts are unchecked and rely on the constructor having installed exactly these types under
// these names.
Array VisionModel::operator()(const Array& pixels, const std::vector<PatchGrid>& grids) const {
  Array h = static_cast<const VisionEmbeddings&>(*child("embeddings"))(pixels, grids);
  for (const auto& layer : child("encoder")->children("layers")) h = static_cast<const SigLIPEncoderLayer&>(*layer)(h);
  return static_cast<const VisionLayerNorm&>(*child("post_layernorm"))(h);
}

}  // namespace LMVision::LFM2VLVision
