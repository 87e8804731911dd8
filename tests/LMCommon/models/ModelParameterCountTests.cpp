/*
 * Checks that counting a model's parameters gives the size of the full matrices, also when layers
 * store them in packed form. A small model tree is counted as built and again after quantisation,
 * and the totals are compared with hand-made formulas.
 */
#include <LMCommon/models/ModelParameterCount.hpp>

#include <arrays/Arrays.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace LMCommon;
using arrays::Array;
using arrays::nn::Module;
using arrays::nn::QuantizationSettings;

namespace {

struct Norm : Module {
  explicit Norm(std::int64_t d) { setParameter("weight", arrays::ones({d})); }
};

// A small model tree: an embedding, a list of blocks with linear layers (one
// with a bias) and norms, a frozen scale and an output head.
std::shared_ptr<Module> smallModel(std::int64_t vocab = 96, std::int64_t width = 128) {
  auto model = std::make_shared<Module>();
  model->setChild("embed", std::make_shared<arrays::nn::Embedding>(vocab, width));
  std::vector<std::shared_ptr<Module>> blocks;
  for (int i = 0; i < 2; ++i) {
    auto block = std::make_shared<Module>();
    // The only bias in the tree: 2 * width values in each block, which the quantised count leaves
    // out.
    block->setChild("up", std::make_shared<arrays::nn::Linear>(width, 2 * width, true));
    block->setChild("down", std::make_shared<arrays::nn::Linear>(2 * width, width, false));
    auto norm = std::make_shared<Norm>(width);
    norm->setParameter("frozen_scale", arrays::ones({3}));
    // Freezes just the three extra values, so the expected total shows whether frozen parameters
    // are counted.
    norm->freeze(false, std::vector<std::string>{"frozen_scale"});
    block->setChild("norm", norm);
    blocks.push_back(block);
  }
  model->setChildren("layers", blocks);
  model->setChild("head", std::make_shared<arrays::nn::Linear>(width, vocab, false));
  return model;
}

// Adds up the stored elements with no knowledge of layer types, as an independent check for the
// plain model. It does not suit quantised layers, whose stored arrays differ in size from the
// matrix they stand for.
std::int64_t parameterSizes(const Module& m) {
  std::int64_t n = 0;
  for (const auto& [key, a] : m.flattenedParameters()) n += a.size();
  return n;
}

// A quantised layer with extra parameters of its own, as rotated layers have.
class ThetaScaledQuantizedLinear : public arrays::nn::QuantizedLinear {
 public:
  // For 256 inputs this adds 4 * 128 = 512 and 256 extra values, enough to spoil the count if they
  // were included.
  ThetaScaledQuantizedLinear(std::int64_t in, std::int64_t out, const QuantizationSettings& s)
      : QuantizedLinear(in, out, true, s) {
    setParameter("theta", arrays::zeros({4, in / 2}));
    setParameter("channel_scales", arrays::ones({in}));
  }
};

}  // namespace

TEST(NumParameters, PlainModelCountsEveryParameterFrozenOrNot) {
  auto model = smallModel();
  const std::int64_t width = 128, vocab = 96;
  // With these sizes the embedding and the head have 12288 each, and a block has 32768 + 256 +
  // 32768 + 128 + 3 = 65923, so the total is 156422.
  const std::int64_t want =
      vocab * width + 2 * (width * 2 * width + 2 * width + 2 * width * width + width + 3) + width * vocab;
  EXPECT_EQ(parameterSizes(*model), want);
  EXPECT_EQ(numParameters(*model), want);
}

TEST(NumParameters, QuantisedLayersCountTheMatrixTheyStandFor) {
  const std::int64_t plain = numParameters(*smallModel());
  const std::int64_t biasOfUp = 2 * 2 * 128;  // two blocks, "up" has a bias of 256
  // The group sizes all divide the layer widths of 128 and 256. The result must be the same for
  // each setting, 156422 - 512 = 155910.
  for (const QuantizationSettings s : {QuantizationSettings{32, 4}, QuantizationSettings{64, 8},
                                       QuantizationSettings{128, 2}, QuantizationSettings{32, 3}}) {
    SCOPED_TRACE(testing::Message() << "group " << s.groupSize << ", " << s.bits << " bits");
    auto model = smallModel();
    arrays::nn::quantize(*model, [&](const std::string&, const Module&) { return std::optional(s); });
    // Makes sure the layers were really replaced before the count is judged.
    ASSERT_NE(dynamic_cast<arrays::nn::QuantizedEmbedding*>(model->child("embed").get()), nullptr);
    ASSERT_NE(dynamic_cast<arrays::nn::QuantizedLinear*>(model->child("head").get()), nullptr);
    EXPECT_EQ(numParameters(*model), plain - biasOfUp);
  }

  // A subclass counts its matrix only: no bias, no quantisation biases, no
  // rotation parameters.
  Module holder;
  holder.setChild("proj", std::make_shared<ThetaScaledQuantizedLinear>(256, 64, QuantizationSettings{64, 4}));
  // The layer is built with a bias, yet the answer is the bare matrix, 16384.
  EXPECT_EQ(numParameters(holder), 256 * 64);
}
