/*
 * Turns a prompt's pixels into embeddings in two steps that share one struct. Collecting fills the
 * pixels and the image and video grid lists; merging then reads them, finds the placeholders, runs
 * the tower once over all pictures and clips, and writes its rows over the placeholder embeddings.
 * A count that disagrees is left in the struct instead of thrown, so the caller has to look at it
 * before using the merged array.
 */
#include <LMVision/families/qwenvl/Qwen3VLPictureEmbeddings.hpp>

#include <LMVision/FeatureRows.hpp>

#include <arrays/Arrays.hpp>

namespace LMVision {

using arrays::Array;
using LMCommon::THW;

bool Qwen3VLPictureEmbeddings::hasPictures() const {
  return pixels && ((imageGrids && !imageGrids->empty()) || (videoGrids && !videoGrids->empty()));
}

Qwen3VLPictureEmbeddings collectQwen3VLPictures(const LMCommon::LMInput& input,
                                                const Qwen3VLVision::VisionModel& tower) {
  Qwen3VLPictureEmbeddings out;
  const arrays::Dtype type = tower.child("patch_embed")->child("proj")->parameter("weight").dtype();
  std::vector<THW> grids;
  if (input.image) {
    out.pixels = arrays::astype(input.image->pixels, type);
    if (input.image->frames) {
      out.imageGrids = *input.image->frames;
      grids = *input.image->frames;
    }
  }
  if (input.video) {
    const Array video = arrays::astype(input.video->pixels, type);
    // Video rows go after the image rows because merging joins the grid lists in that same order,
    // and the tower pairs rows with grids by position.
    out.pixels = out.pixels ? arrays::concatenate({*out.pixels, video}, 0) : video;
    if (input.video->frames) {
      out.videoGrids = *input.video->frames;
      grids.insert(grids.end(), input.video->frames->begin(), input.video->frames->end());
    }
  }
  return out;
}

void mergeQwen3VLPictures(Qwen3VLPictureEmbeddings& out, const Array& tokens, const Array& embeddings,
                          const Qwen3VLVision::VisionModel& tower, const Qwen3VLPlaceholders& placeholders) {
  if (!out.hasPictures()) return;
  std::vector<THW> grids = out.imageGrids.value_or(std::vector<THW>{});
  if (out.videoGrids) grids.insert(grids.end(), out.videoGrids->begin(), out.videoGrids->end());
  const std::int64_t m = placeholders.spatialMergeSize;
  const std::vector<std::int64_t> flat =
      arrays::contiguous(arrays::astype(tokens, arrays::Dtype::Int64)).toVector<std::int64_t>();
  // Index j equals b * L + l, the row number the token has once the embeddings are reshaped to [B
  // * L, D] below.
  for (std::size_t j = 0; j < flat.size(); ++j)
    if (flat[j] == placeholders.image || flat[j] == placeholders.video)
      out.visualPositions.push_back(static_cast<std::int64_t>(j));
  std::int64_t rows = 0;
  // A 1 x 4 x 6 grid with a merge size of 2 promises 24 / 4 = 6 rows.
  for (const THW& g : grids) rows += g.product() / (m * m);
  const auto n = static_cast<std::int64_t>(out.visualPositions.size());
  // The tower gives one row per merged group; checked before it runs.
  if (n != rows) {
    out.mismatch = std::make_pair(n, rows);
    return;
  }

  const std::int64_t B = embeddings.dim(0), L = embeddings.dim(1), D = embeddings.dim(2);
  Qwen3VLVision::VisionOutput vision = tower(*out.pixels, grids);
  const Array features = arrays::astype(arrays::reshape(vision.hiddenStates, {-1, D}), embeddings.dtype());
  // The reshape to width D decides this row count, so tower rows of another width also show up
  // here as a mismatch.
  if (features.dim(0) != n) {
    out.mismatch = std::make_pair(n, features.dim(0));
    return;
  }
  for (Array& rowsOfLayer : vision.deepstackFeatures)
    out.deepstack.push_back(arrays::astype(arrays::reshape(rowsOfLayer, {-1, D}), embeddings.dtype()));
  if (n == 0) {
    out.merged = embeddings;
    return;
  }
  // One gather over [embeddings; features]: placeholder k reads feature row k.
  out.merged = arrays::reshape(placeFeatureRows(arrays::reshape(embeddings, {B * L, D}), features, out.visualPositions),
                               {B, L, D});
}

}  // namespace LMVision
