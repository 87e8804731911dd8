// Model shapes the benchmarks share.
#pragma once

#include <tinymodel/TinyModel.hpp>

#include <cstdint>

namespace benchsupport {

// A Llama-shaped model of about half a billion parameters (width 896, 14
// heads over 2 key/value heads, vocabulary 151936, tied head, rope base
// 10^6), 4-bit affine, seed 1.
inline tinymodel::TinyModelOptions halfBillionOptions(std::int64_t layers = 24) {
  tinymodel::TinyModelOptions o;
  o.format = tinymodel::WeightFormat::affine4;
  o.seed = 1;
  o.hiddenSize = 896;
  o.layers = layers;
  o.attentionHeads = 14;
  o.kvHeads = 2;
  o.intermediateSize = 4864;
  o.vocabularySize = 151936;
  o.tieWordEmbeddings = true;
  o.ropeTheta = 1000000.0f;
  return o;
}

}  // namespace benchsupport
