// The tiny PaliGemma folder of these tests, loaded through the vision model
// factory as the helper loads it (model, processor and tokenizer).
#pragma once

#include "VisionTestSupport.hpp"

#include <LMVision/families/paligemma/PaliGemmaModel.hpp>
#include <LMVision/registry/VLMModelFactory.hpp>

#include <tinymodel/TinyModel.hpp>

namespace VisionTesting {

// Two text layers of width 32 (two query heads over one key/value head); a
// 16-pixel picture of 4 × 4 patches, so N = 16.
inline tinymodel::TinyModelOptions paliGemmaTextOptions() {
  tinymodel::TinyModelOptions o;
  o.seed = 11;
  o.hiddenSize = 32;
  o.layers = 2;
  o.attentionHeads = 2;
  o.kvHeads = 1;
  o.headDimensions = 16;  // hidden / heads, as PaliGemma derives it
  o.intermediateSize = 64;
  return o;
}

inline LMCommon::ModelContext loadPaliGemmaFolder(const ScratchFolder& folder, const tinymodel::PaliGemmaSizes& sizes) {
  tinymodel::writePaliGemmaFolder(folder.path(), paliGemmaTextOptions(), sizes);
  auto loader = std::make_shared<LMTextTesting::FolderTokenizerLoader>();
  return run(LMVision::VLMModelFactory::shared()->_load(LMCommon::ResolvedModelConfiguration(folder.path()), loader));
}

struct PaliGemmaFolder {
  ScratchFolder folder;
  LMCommon::ModelContext context;
  std::shared_ptr<LMVision::PaliGemma> model;

  explicit PaliGemmaFolder(const tinymodel::PaliGemmaSizes& sizes = {})
      : context(loadPaliGemmaFolder(folder, sizes)),
        model(std::dynamic_pointer_cast<LMVision::PaliGemma>(context.model)) {}
};

}  // namespace VisionTesting
