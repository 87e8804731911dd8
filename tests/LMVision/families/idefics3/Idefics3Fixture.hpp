// The tiny Idefics3 / SmolVLM folders of these tests, loaded through the
// vision model factory as the helper loads them, and pictures for them.
#pragma once

#include "VisionTestSupport.hpp"

#include <LMVision/families/idefics3/Idefics3Model.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

#include <random>

namespace VisionTesting {

inline tinymodel::TinyModelOptions idefics3TextOptions(std::uint64_t seed = 7) {
  tinymodel::TinyModelOptions o;
  o.seed = seed;
  o.hiddenSize = 32;
  o.layers = 2;
  o.attentionHeads = 2;
  o.kvHeads = 1;
  o.intermediateSize = 64;
  return o;
}

// A 384-pixel picture of 8 × 8 patches: 16 features after the shuffle by 2.
inline tinymodel::Idefics3VisionSizes smolVLMSizes() { return {}; }

// The Idefics3 processor writes its fixed id 49153; the tied table keeps the
// folder small.
inline tinymodel::Idefics3VisionSizes idefics3Sizes() {
  tinymodel::Idefics3VisionSizes sizes;
  sizes.modelType = "idefics3";
  sizes.processorClass = "Idefics3Processor";
  sizes.imageTokenId = 49153;
  return sizes;
}

struct Idefics3Folder {
  ScratchFolder folder;
  LMCommon::ModelContext context;
  std::shared_ptr<LMVision::Idefics3> model;

  explicit Idefics3Folder(const tinymodel::Idefics3VisionSizes& sizes = smolVLMSizes(),
                          const tinymodel::TinyModelOptions& options = idefics3TextOptions())
      : context(load(folder, sizes, options)), model(std::dynamic_pointer_cast<LMVision::Idefics3>(context.model)) {}

  static LMCommon::ModelContext load(const ScratchFolder& folder, const tinymodel::Idefics3VisionSizes& sizes,
                                     const tinymodel::TinyModelOptions& options) {
    tinymodel::writeIdefics3VisionFolder(folder.path(), options, sizes);
    auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
    return run(LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
  }
};

// A width × height picture of random colours.
inline LMCommon::UserInputImage idefics3RandomPicture(std::int64_t width, std::int64_t height, std::uint32_t seed) {
  std::mt19937 random(seed);
  LMCommon::RGBAPixelBuffer bitmap{width, height,
                                   std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 4))};
  for (std::size_t i = 0; i < bitmap.pixels.size(); ++i)
    bitmap.pixels[i] = i % 4 == 3 ? 255 : static_cast<std::uint8_t>(random() & 0xff);
  return LMCommon::UserInputImage::pixels(std::move(bitmap));
}

}  // namespace VisionTesting
