/*
 * Loads a tiny model folder in four weight formats, with tied and untied embeddings, and compares
 * its parameter count with a closed formula over the folder's options. The expected number has no
 * term for the format, so a quantised matrix must count as its full rows times columns.
 */
#include "DenseModelTestSupport.hpp"

#include <LMCommon/models/ModelParameterCount.hpp>

#include <gtest/gtest.h>

using namespace LMTextTesting;
using tinymodel::TinyModelOptions;
using tinymodel::WeightFormat;

TEST(TinyModelParameterCount, EveryWeightFormatCountsTheUnquantisedModel) {
  for (bool tied : {true, false}) {
    TinyModelOptions options;
    options.tieWordEmbeddings = tied;
    const std::int64_t H = options.hiddenSize, I = options.intermediateSize, V = options.vocabularySize;
    const std::int64_t kvWidth = options.kvHeads * (H / options.attentionHeads);
    // Query and output projections, then key and value, three feed-forward matrices and two norm
    // vectors, all without biases.
    const std::int64_t perLayer = 2 * H * H + 2 * H * kvWidth + 3 * H * I + 2 * H;
    const std::int64_t want = V * H + options.layers * perLayer + H + (tied ? 0 : V * H);
    for (WeightFormat format :
         {WeightFormat::float32, WeightFormat::bfloat16, WeightFormat::affine4, WeightFormat::affine8}) {
      SCOPED_TRACE(tinymodel::formatName(format) + (tied ? " tied" : " untied"));
      options.format = format;
      TinyModelFolder folder(options);
      TextModelFactory factory;
      auto context = factory.load(folder.path());
      auto* model = dynamic_cast<arrays::nn::Module*>(context.model.get());
      ASSERT_NE(model, nullptr);
      EXPECT_EQ(LMCommon::numParameters(*model), want);
    }
  }
}
