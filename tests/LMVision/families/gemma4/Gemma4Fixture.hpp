// The tiny Gemma 4 vision-language folder of these tests, loaded through the
// vision model factory as the helper loads it, pictures for it, and the
// reference pass of a prepared input.
#pragma once

#include "VisionTestSupport.hpp"
#include "Gemma4VisionReference.hpp"
#include "LMText/families/gemma/Gemma4Reference.hpp"

#include <LMVision/families/gemma4/Gemma4Model.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>

#include <arrays/Arrays.hpp>
#include <tinymodel/TinyModel.hpp>

#include <algorithm>
#include <cmath>
#include <random>

namespace VisionTesting {

// Eight text layers (pattern 4: layers 3 and 7 full), the last three
// reading the keys and values of layers 3 and 4, window 4, per-layer inputs.
inline tinymodel::TinyModelOptions gemma4TextOptions(std::uint64_t seed = 13) {
  tinymodel::TinyModelOptions o;
  o.family = tinymodel::Family::gemma4;
  o.seed = seed;
  o.layers = 8;
  return o;
}

struct Gemma4Folder {
  ScratchFolder folder;
  LMCommon::ModelContext context;
  std::shared_ptr<LMVision::Gemma4> model;

  explicit Gemma4Folder(const tinymodel::Gemma4VisionSizes& sizes = {},
                        const tinymodel::TinyModelOptions& options = gemma4TextOptions())
      : context(load(folder, sizes, options)), model(std::dynamic_pointer_cast<LMVision::Gemma4>(context.model)) {}

  static LMCommon::ModelContext load(const ScratchFolder& folder, const tinymodel::Gemma4VisionSizes& sizes,
                                     const tinymodel::TinyModelOptions& options) {
    tinymodel::writeGemma4VisionFolder(folder.path(), options, sizes);
    auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
    return run(LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  }
};

inline std::int64_t gemma4Token(const char* token) { return tinymodel::gemma4VisionTokenId(token); }

// [count, 3, h, w] pixels in [0, 1].
inline arrays::Array gemma4Pixels(std::int64_t count, std::int64_t height, std::int64_t width, std::uint32_t seed = 3) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(0, 1);
  std::vector<float> values(static_cast<std::size_t>(count * 3 * height * width));
  for (float& v : values) v = uniform(random);
  return arrays::Array(values, {count, 3, height, width});
}

// Picture i of a batch, cut to h × w, as [3][h][w] values.
inline std::vector<float> gemma4Picture(const arrays::Array& batch, std::int64_t i, std::int64_t height,
                                        std::int64_t width) {
  arrays::Array one = arrays::sliceAxis(batch, 0, i, i + 1);
  one = arrays::sliceAxis(arrays::sliceAxis(one, 2, 0, height), 3, 0, width);
  return arrays::contiguous(arrays::astype(one, arrays::Dtype::Float32)).toVector<float>();
}

inline std::vector<std::int32_t> gemma4Ids(const arrays::Array& tokens) {
  return arrays::contiguous(arrays::astype(arrays::reshape(tokens, {-1}), arrays::Dtype::Int32))
      .toVector<std::int32_t>();
}

// The reference input of a prompt whose picture and video tokens take the
// given soft tokens in order: per-layer ids 0 at media positions, one group
// per run of media tokens when attention opens both ways.
inline LMTextTesting::Gemma4ReferenceInput gemma4ReferenceInput(const std::vector<std::int32_t>& ids,
                                                                const std::vector<std::vector<double>>& imageRows,
                                                                const std::vector<std::vector<double>>& videoRows,
                                                                bool bidirectional = true) {
  LMTextTesting::Gemma4ReferenceInput input{ids, {}, ids, std::vector<int>(ids.size(), -1)};
  const std::int32_t image = static_cast<std::int32_t>(gemma4Token("<|image|>"));
  const std::int32_t video = static_cast<std::int32_t>(gemma4Token("<|video|>"));
  std::size_t nextImage = 0, nextVideo = 0;
  int group = -1;
  for (std::size_t t = 0; t < ids.size(); ++t) {
    const bool isImage = ids[t] == image, isVideo = ids[t] == video;
    if (!isImage && !isVideo) continue;
    input.perLayerTokens[t] = 0;
    input.embeddings[t] = isImage ? imageRows.at(nextImage++) : videoRows.at(nextVideo++);
    const bool continues = t > 0 && (ids[t - 1] == image || ids[t - 1] == video);
    if (!continues) ++group;
    if (bidirectional) input.groups[t] = group;
  }
  return input;
}

// Largest |a − b| over the largest |b|, row by row of [L, V] logits.
inline double gemma4Gap(const arrays::Array& logits, const std::vector<std::vector<double>>& expected,
                        std::size_t firstRow = 0) {
  const std::int64_t V = logits.dim(-1);
  const std::vector<float> got =
      arrays::contiguous(arrays::astype(arrays::reshape(logits, {-1, V}), arrays::Dtype::Float32)).toVector<float>();
  double gap = 0, scale = 1e-9;
  const std::size_t rows = got.size() / static_cast<std::size_t>(V);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::int64_t v = 0; v < V; ++v) {
      const double e = expected.at(firstRow + r)[static_cast<std::size_t>(v)];
      gap = std::max(gap, std::abs(got[r * static_cast<std::size_t>(V) + static_cast<std::size_t>(v)] - e));
      scale = std::max(scale, std::abs(e));
    }
  return gap / scale;
}

}  // namespace VisionTesting
