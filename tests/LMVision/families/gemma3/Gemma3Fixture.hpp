// The tiny Gemma 3 vision-language folder of these tests, loaded through the
// vision model factory as the helper loads it, and random pictures for it.
#pragma once

#include "VisionTestSupport.hpp"

#include <LMVision/families/gemma3/Gemma3Model.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

#include <random>

namespace VisionTesting {

// Seven text layers, so layer 5 is global and layer 6 slides again; a
// 28-pixel picture of 4 × 4 patches pooled into 2 × 2 soft tokens.
inline tinymodel::TinyModelOptions gemma3TextOptions(std::uint64_t seed = 5) {
  tinymodel::TinyModelOptions o;
  o.seed = seed;
  o.hiddenSize = 32;
  o.layers = 7;
  o.attentionHeads = 2;
  o.kvHeads = 1;
  o.headDimensions = 16;
  o.intermediateSize = 64;
  return o;
}

struct Gemma3Folder {
  ScratchFolder folder;
  LMCommon::ModelContext context;
  std::shared_ptr<LMVision::Gemma3> model;

  explicit Gemma3Folder(const tinymodel::Gemma3VisionSizes& sizes = {},
                        const tinymodel::TinyModelOptions& options = gemma3TextOptions())
      : context(load(folder, sizes, options)), model(std::dynamic_pointer_cast<LMVision::Gemma3>(context.model)) {}

  static LMCommon::ModelContext load(const ScratchFolder& folder, const tinymodel::Gemma3VisionSizes& sizes,
                                     const tinymodel::TinyModelOptions& options) {
    tinymodel::writeGemma3VisionFolder(folder.path(), options, sizes);
    auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
    return run(LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  }
};

// `count` pictures [count][3 · S · S] of values in [-1, 1].
inline std::vector<std::vector<double>> randomPictures(std::size_t count, std::int64_t side, std::uint32_t seed = 3) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::vector<std::vector<double>> pictures(count, std::vector<double>(static_cast<std::size_t>(3 * side * side)));
  for (auto& picture : pictures)
    for (auto& v : picture) v = uniform(random);
  return pictures;
}

inline arrays::Array pixelArray(const std::vector<std::vector<double>>& pictures, std::int64_t side) {
  std::vector<float> values;
  for (const auto& picture : pictures) values.insert(values.end(), picture.begin(), picture.end());
  return arrays::Array(values, {static_cast<std::int64_t>(pictures.size()), 3, side, side});
}

}  // namespace VisionTesting
