// A tiny module tree that takes adapters, for the adapter tests: `layers`
// blocks of self_attn.{q_proj, v_proj}, mlp and norm over 8 features, with
// fixed random weights (optionally 4-bit quantised), and helpers that write
// adapter folders.
#pragma once

#include "shared/ScratchFolder.hpp"

#include <LMCommon/models/LanguageModel.hpp>
#include <LMCommon/adapters/LoRAModel.hpp>

#include <arrays/Arrays.hpp>

#include <fstream>
#include <gtest/gtest.h>

namespace AdapterTesting {

using arrays::Array;
using arrays::nn::Linear;
using arrays::nn::Module;
using arrays::nn::QuantizedLinear;

// Inputs and outputs share this size, so a block's result can go straight into the next block.
// Each weight row holds two quantisation groups of 32.
inline constexpr std::int64_t width = 64;  // a multiple of the quantisation group

// Values depend only on the shape, the seed and the scale, so two models built alike start from
// equal weights and can be compared.
inline Array scaledRandomArray(const arrays::Shape& shape, std::uint64_t seed, float scale = 0.1f) {
  return arrays::multiply(arrays::random::normal(shape, arrays::Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed)),
                          Array(scale));
}

inline std::shared_ptr<Linear> linear(std::int64_t in, std::int64_t out, bool bias, std::uint64_t seed) {
  auto l = std::make_shared<Linear>(in, out, bias);
  l->setParameter("weight", scaledRandomArray({out, in}, seed));
  // The shifted seed keeps the bias from being drawn with the same key as the weight.
  if (bias) l->setParameter("bias", scaledRandomArray({out}, seed + 1000));
  return l;
}

// Runs a Linear or a QuantizedLinear (adapter layers included).
inline Array apply(const Module& m, const Array& x) {
  // A module of neither kind ends in std::bad_cast from the reference cast that follows, not in a
  // silent skip.
  if (const auto* q = dynamic_cast<const QuantizedLinear*>(&m)) return (*q)(x);
  return dynamic_cast<const Linear&>(m)(x);
}

// The quantised twin of a plain layer, with its weight really quantised.
inline std::shared_ptr<QuantizedLinear> quantized(const Linear& plain, int bits = 4) {
  // The group size and bits given here must match those in the quantize call below, since the
  // layer reads the packed weight by these settings. The cast gives null if the result is not a
  // QuantizedLinear.
  auto q = std::dynamic_pointer_cast<QuantizedLinear>(
      plain.toQuantized(arrays::nn::QuantizationSettings{32, bits, arrays::QuantizationMode::affine}));
  // A 64 wide row has two groups, so it gets two scales and two biases. These biases are the
  // offsets of the groups and have nothing to do with the layer's own "bias", which is copied over
  // unquantised when there is one.
  auto [wq, scales, biases] = arrays::quantize(plain.parameter("weight"), 32, bits);
  q->setParameter("weight", wq);
  q->setParameter("scales", scales);
  q->setParameter("biases", biases);
  if (plain.hasParameter("bias")) q->setParameter("bias", plain.parameter("bias"));
  return q;
}

// Serves as language model, LoRA target and module tree in one, so adapter code can change it and
// a test can then run it. Its blocks may sit at the top level or under "model"; the other methods
// reach them through blocks() and need not know which.
class AdapterModel : public LMCommon::LanguageModel, public LMCommon::LoRAModel, public Module {
 public:
  using LMCommon::LanguageModel::callAsFunction;
  using LMCommon::LanguageModel::prepare;
  explicit AdapterModel(int layerCount = 3, bool quantizedWeights = false, bool nested = false) {
    std::vector<std::shared_ptr<Module>> blocks;
    for (int i = 0; i < layerCount; ++i) {
      auto block = std::make_shared<Module>();
      auto attn = std::make_shared<Module>();
      // Seeds are spaced ten apart per block, so the projections within a model all differ: block
      // 0 uses 1, 2 and 3, block 1 uses 11, 12 and 13. Only q_proj has a bias.
      attn->setChild("q_proj", linear(width, width, true, 10 * i + 1));
      attn->setChild("v_proj", linear(width, width, false, 10 * i + 2));
      block->setChild("self_attn", attn);
      block->setChild("mlp", linear(width, width, false, 10 * i + 3));
      auto norm = std::make_shared<Module>();
      norm->setParameter("weight", arrays::ones({width}));
      block->setChild("norm", norm);
      blocks.push_back(block);
    }
    // Layers are swapped while the blocks are still a local list, so the same code serves both
    // layouts. Each plain layer is found by path, turned into its quantised twin and replaced at
    // that path; the norm is not listed and stays as it is.
    if (quantizedWeights)
      for (auto& block : blocks)
        for (std::string path : {"self_attn.q_proj", "self_attn.v_proj", "mlp"})
          block->replaceModule(path, quantized(dynamic_cast<const Linear&>(*find(*block, path))));
    // With `nested` the blocks sit under "model", as in checkpoints.
    if (nested) {
      auto inner = std::make_shared<Module>();
      inner->setChildren("layers", blocks);
      setChild("model", inner);
    } else {
      setChildren("layers", blocks);
    }
  }

  // Tries the flat layout first and then "model". The result refers to the list held in the tree,
  // so it must not be kept after that list is replaced.
  const std::vector<std::shared_ptr<Module>>& blocks() const {
    return hasChildList("layers") ? children("layers") : child("model")->children("layers");
  }
  // The list is copied but the blocks are shared, so changes made through it show up in the next
  // run.
  std::vector<std::shared_ptr<Module>> loraLayers() const override { return blocks(); }

  // Each block: x ← q_proj(x) + v_proj(x) + mlp(x).
  Array callAsFunction(const Array& x, Caches*) override {
    Array h = x;
    // Blocks run in order, each on the output of the one before. The norm takes no part, so its
    // weight has no effect on the output.
    for (const auto& block : blocks()) h = step(*block, h);
    return h;
  }
  // Static, so that one block can be run alone. Projections are looked up by name each time, which
  // picks up replaced layers.
  static Array step(const Module& block, const Array& x) {
    const Module& attn = *block.child("self_attn");
    return arrays::add(arrays::add(apply(*attn.child("q_proj"), x), apply(*attn.child("v_proj"), x)),
                       apply(*block.child("mlp"), x));
  }

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches&, std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    return LMCommon::PrepareResult::tokens(input.text);
  }
  // Counts the inference-state preparations.
  void prepare() override { ++preparations; }
  // Starts at zero and goes up once per call of the prepare() without arguments; the overload that
  // takes an input does not touch it.
  int preparations = 0;

  // A missing list is recognised by the ArrayError that children() throws; other exceptions pass
  // through.
  bool hasChildList(const std::string& name) const {
    try {
      children(name);
      return true;
    } catch (const arrays::ArrayError&) {
      return false;
    }
  }

  // The index is not range checked, so the layer must exist.
  Module& projection(int layer, const std::string& path) { return *find(*blocks()[layer], path); }

  // Follows one child per part of the path. "mlp" has no dot and takes a single step;
  // "self_attn.v_proj" takes "self_attn" first, then continues at index 10 with "v_proj". The tree
  // keeps ownership of the returned module.
  static Module* find(Module& root, const std::string& path) {
    Module* m = &root;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = path.find('.', start);
      m = m->child(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start)).get();
      if (dot == std::string::npos) return m;
      start = dot + 1;
    }
  }
};

// A model class that takes no adapters.
class PlainModel : public LMCommon::LanguageModel, public Module {
 public:
  using LMCommon::LanguageModel::prepare;
  // Without the LoRAModel base, a cast to that interface fails even though the model does hold a
  // linear layer.
  PlainModel() { setChild("proj", linear(width, width, false, 7)); }
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches&, std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    return LMCommon::PrepareResult::tokens(input.text);
  }
};

// Overwrites an existing file, and has closed it by the time the function returns.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

inline void expectClose(const Array& a, const Array& b, float tolerance = 1e-4f) {
  // Guards the indexing below. A failure returns from this helper only, so the calling test
  // continues, already marked as failed.
  ASSERT_EQ(a.shape(), b.shape());
  std::vector<float> x = a.astype(arrays::Dtype::Float32).toVector<float>();
  std::vector<float> y = b.astype(arrays::Dtype::Float32).toVector<float>();
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tolerance) << "at " << i;
}

// Meant for values that must be identical. A NaN makes the result false, since NaN never equals
// itself.
inline bool allEqual(const Array& a, const Array& b) {
  return a.shape() == b.shape() &&
         a.astype(arrays::Dtype::Float32).toVector<float>() == b.astype(arrays::Dtype::Float32).toVector<float>();
}

// W x (+ b) + scale · (x A) B, written out.
inline Array lowRankReference(const Array& x, const Array& weight, const Array& bias, const Array& a, const Array& b,
                              float scale) {
  // Computed apart from the adapter layers, so it can serve as an independent expected value.
  // Shapes must be A {in, rank} and B {rank, out}.
  Array y = arrays::matmul(x, arrays::transpose(weight));
  if (bias.valid()) y = arrays::add(y, bias);
  return arrays::add(y, arrays::multiply(Array(scale), arrays::matmul(arrays::matmul(x, a), b)));
}

}  // namespace AdapterTesting
