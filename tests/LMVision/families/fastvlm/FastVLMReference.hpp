// An independent double-precision FastVLM forward pass over a model's weights
// by name: plain-loop convolutions, attention and the Qwen2-style decoder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace FastVLMTesting {

struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<double> data;
};

using Weights = std::map<std::string, Tensor>;

struct EncoderSettings {
  std::vector<std::int64_t> embedDims, layers, mlpRatios;
  std::vector<std::string> mixers;
  std::vector<bool> posEmbeds, downsamples;
  std::int64_t posKernel = 7, downPatch = 7, downStride = 2, mixerKernel = 3;
};

// Image features [H', W', c] of one channels-last picture [H, W, 3].
Tensor encoderFeatures(const Weights& w, const EncoderSettings& s, const Tensor& picture);

struct TextSettings {
  std::int64_t hidden = 0, layers = 0, heads = 0, kvHeads = 0, vocab = 0;
  double eps = 1e-6, ropeTheta = 1e6;
};

// Logits [T, vocab] of input embeddings [T, hidden] (tied head).
Tensor decoderLogits(const Weights& w, const TextSettings& s, const Tensor& embeddings);

}  // namespace FastVLMTesting
