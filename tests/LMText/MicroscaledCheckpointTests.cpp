// Tiny Llama folders whose linear and embedding layers are stored in the
// microscaled modes load through the text model factory and compute what the
// same model computes with those weights dequantised to float32.
#include "DenseModelTestSupport.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>

using namespace LMTextTesting;
using arrays::Array;
using arrays::Dtype;
using arrays::QuantizationMode;

namespace {

struct ModeCase {
  QuantizationMode mode;
  int groupSize, bits;
  bool globalScales;  // nvfp4 linear layers stored with a "global_scale"
};

void rewriteConfig(const std::filesystem::path& folder, const std::optional<nlohmann::json>& quantization) {
  nlohmann::json config;
  std::ifstream(folder / "config.json") >> config;
  if (quantization) config["quantization"] = *quantization;
  std::ofstream(folder / "config.json", std::ios::trunc) << config.dump(1);
}

// Quantises every matrix of the float32 folder in place (the embedding
// without a global scale: only linear layers take one) and writes the
// dequantised weights into `plainFolder`, a copy of the folder.
void quantizeFolder(const std::filesystem::path& folder, const std::filesystem::path& plainFolder, const ModeCase& c) {
  auto contents = arrays::loadSafetensors(folder / "model.safetensors");
  std::map<std::string, Array> quantized, plain;
  for (const auto& [key, w] : contents.arrays) {
    const std::string suffix = ".weight";
    if (w.ndim() != 2 || key.size() < suffix.size() ||
        key.compare(key.size() - suffix.size(), suffix.size(), suffix) != 0) {
      quantized[key] = plain[key] = w;
      continue;
    }
    const std::string prefix = key.substr(0, key.size() - suffix.size());
    Array global;
    if (c.globalScales && prefix.find("embed_tokens") == std::string::npos) {
      const float amax = arrays::max(arrays::abs(w)).item<float>();
      global = Array::scalar(amax / (448.0 * 6.0), Dtype::Float32);
      quantized[prefix + ".global_scale"] = global;
    }
    auto [wq, scales, biases] = arrays::quantize(w, c.groupSize, c.bits, c.mode, global);
    quantized[key] = wq;
    quantized[prefix + ".scales"] = scales;
    plain[key] = arrays::dequantize(wq, scales, biases, c.groupSize, c.bits, c.mode, Dtype::Float32, global);
  }
  arrays::saveSafetensors(folder / "model.safetensors", quantized);
  arrays::saveSafetensors(plainFolder / "model.safetensors", plain);
  rewriteConfig(folder, nlohmann::json{{"group_size", c.groupSize},
                                       {"bits", c.bits},
                                       {"mode", std::string(arrays::quantizationModeName(c.mode))}});
}

}  // namespace

TEST(MicroscaledCheckpoints, ATinyLlamaInEachModeRunsLikeItsDequantisedWeights) {
  const ModeCase cases[] = {{QuantizationMode::mxfp4, 32, 4, false},
                            {QuantizationMode::mxfp8, 32, 8, false},
                            {QuantizationMode::nvfp4, 16, 4, false},
                            {QuantizationMode::nvfp4, 16, 4, true}};
  for (const ModeCase& c : cases) {
    for (bool tied : {true, false}) {
      SCOPED_TRACE(std::string(arrays::quantizationModeName(c.mode)) + (c.globalScales ? " with global scales" : "") +
                   (tied ? " tied" : " untied"));
      tinymodel::TinyModelOptions options;
      options.tieWordEmbeddings = tied;
      // A clear top logit, so greedy runs do not flip at near-ties (4-bit
      // products round their activations, the dequantised model does not).
      options.successorHead = 12.0f;
      TinyModelFolder folder(options), plainFolder(options);
      quantizeFolder(folder.path(), plainFolder.path(), c);

      TextModelFactory factory;
      auto quantized = factory.load(folder.path());
      auto plain = factory.load(plainFolder.path());
      auto* tree = dynamic_cast<arrays::nn::Module*>(quantized.model.get());
      ASSERT_NE(tree, nullptr);
      int quantizedLayers = 0;
      for (auto& [path, layer] : tree->leafModules()) {
        if (auto* q = dynamic_cast<arrays::nn::QuantizedLinear*>(layer)) {
          EXPECT_EQ(q->settings().mode, c.mode) << path;
          EXPECT_EQ(q->hasParameter("global_scale"), c.globalScales) << path;
          ++quantizedLayers;
        }
        if (auto* e = dynamic_cast<arrays::nn::QuantizedEmbedding*>(layer)) {
          EXPECT_EQ(e->settings().mode, c.mode) << path;
          ++quantizedLayers;
        }
      }
      EXPECT_EQ(quantizedLayers, 1 + options.layers * 7 + (tied ? 0 : 1));

      // 4-bit products round their activations to int8 per group (for a
      // prompt as for decoding), which moves the logits by up to about a
      // percent of the largest (a wrongly decoded mode moves them by tens);
      // 8-bit codes meet float activations and match tightly. Greedy
      // decoding must pick the same tokens either way.
      const std::vector<std::int32_t> prompt{5,  17,  42,  99, 3,  250, 7, 64, 11, 12,
                                             13, 200, 201, 33, 34, 35,  8, 9,  10, 1};
      auto got = logitValues(quantized.model->callAsFunction(tokenArray(prompt), nullptr));
      auto want = logitValues(plain.model->callAsFunction(tokenArray(prompt), nullptr));
      ASSERT_EQ(got.size(), want.size());
      float largest = 0.0f;
      for (float v : want) largest = std::max(largest, std::abs(v));
      const float tolerance = c.bits == 4 ? 5e-2f : 1e-4f;
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tolerance * largest + 1e-5f) << i;
      EXPECT_EQ(greedy(*quantized.model, prompt, 6), greedy(*plain.model, prompt, 6));
    }
  }
}
