// A tiny module tree that takes adapters, for the adapter tests: `layers`
// blocks of self_attn.{q_proj, v_proj}, mlp and norm over 8 features, with
// fixed random weights (optionally 4-bit quantised), and helpers that write
// adapter folders.
#pragma once

#include "ScratchFolder.hpp"

#include <LMCommon/LanguageModel.hpp>
#include <LMCommon/LoRAModel.hpp>

#include <arrays/Arrays.hpp>

#include <fstream>
#include <gtest/gtest.h>

namespace AdapterTesting {

using arrays::Array;
using arrays::nn::Linear;
using arrays::nn::Module;
using arrays::nn::QuantizedLinear;

// All three projections are square, 64 in and 64 out, so a block's outputs can be added together
// and fed straight into the next block. With a quantisation group of 32, each weight row splits
// into exactly two groups.
inline constexpr std::int64_t width = 64;  // a multiple of the quantisation group

// The key is built from the seed alone, so the same shape and seed give the same values in each
// call. The normal draw is multiplied by `scale`, which keeps weights around 0.1 in size by
// default.
inline Array randomArray(const arrays::Shape& shape, std::uint64_t seed, float scale = 0.1f) {
  return arrays::multiply(arrays::random::normal(shape, arrays::Dtype::Float32, 0.0f, 1.0f, arrays::random::key(seed)),
                          Array(scale));
}

// The weight is stored as {out, in}, the layout that lowRankReference transposes before
// multiplying.
inline std::shared_ptr<Linear> linear(std::int64_t in, std::int64_t out, bool bias, std::uint64_t seed) {
  auto l = std::make_shared<Linear>(in, out, bias);
  l->setParameter("weight", randomArray({out, in}, seed));
  // Shifting the seed by 1000 draws the bias from another key than the weight. With the model's
  // seeds 10 * i + 1 to 10 * i + 3, the two ranges stay apart for models of up to 100 layers.
  if (bias) l->setParameter("bias", randomArray({out}, seed + 1000));
  return l;
}

// Runs a Linear or a QuantizedLinear (adapter layers included).
inline Array apply(const Module& m, const Array& x) {
  // The quantised type is tried first. The reference cast after it throws std::bad_cast for a
  // module that is neither kind, so a wrong module stops the test instead of giving a wrong sum.
  if (const auto* q = dynamic_cast<const QuantizedLinear*>(&m)) return (*q)(x);
  return dynamic_cast<const Linear&>(m)(x);
}

// Joins the language model and LoRA interfaces with a real module tree, so one object can be
// handed to adapter code and also run. The using declarations are needed because overriding one
// overload would hide the inherited ones of the same name.
class AdapterModel : public LMCommon::LanguageModel, public LMCommon::LoRAModel, public Module {
 public:
  using LMCommon::LanguageModel::callAsFunction;
  using LMCommon::LanguageModel::prepare;
  explicit AdapterModel(int layerCount = 3, bool quantized = false) {
    std::vector<std::shared_ptr<Module>> blocks;
    for (int i = 0; i < layerCount; ++i) {
      auto block = std::make_shared<Module>();
      auto attn = std::make_shared<Module>();
      // Only q_proj has a bias, so layers with and without one are both covered. Seeds step by ten
      // per block: block 2 uses 21, 22 and 23.
      attn->setChild("q_proj", linear(width, width, true, 10 * i + 1));
      attn->setChild("v_proj", linear(width, width, false, 10 * i + 2));
      block->setChild("self_attn", attn);
      block->setChild("mlp", linear(width, width, false, 10 * i + 3));
      auto norm = std::make_shared<Module>();
      norm->setParameter("weight", arrays::ones({width}));
      block->setChild("norm", norm);
      blocks.push_back(block);
    }
    // The blocks must be attached before quantising, because quantize is given this module and
    // works on its tree.
    setChildren("layers", blocks);
    if (quantized)
      arrays::nn::quantize(*this, [](const std::string&, const Module& m) -> std::optional<arrays::nn::QuantizationSettings> {
        // Groups of 32 at 4 bits for the linear layers. The norm is a bare Module, so the cast
        // yields null and it gets no settings.
        if (dynamic_cast<const Linear*>(&m)) return arrays::nn::QuantizationSettings{32, 4, arrays::QuantizationMode::affine};
        return std::nullopt;
      });
  }

  std::vector<std::shared_ptr<Module>> loraLayers() const override { return children("layers"); }

  // Each block: x ← q_proj(x) + v_proj(x) + mlp(x).
  Array callAsFunction(const Array& x, Caches*) override {
    Array h = x;
    // The children are looked up again on each call, so a projection replaced by an adapter layer
    // takes part in the next run. The caches are not used.
    for (const auto& block : children("layers")) h = step(*block, h);
    return h;
  }
  static Array step(const Module& block, const Array& x) {
    const Module& attn = *block.child("self_attn");
    return arrays::add(arrays::add(apply(*attn.child("q_proj"), x), apply(*attn.child("v_proj"), x)),
                       apply(*block.child("mlp"), x));
  }

  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches&, std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    // Hands the whole prompt back as tokens still to be run, leaving the caches and the prefill
    // parameters untouched.
    return LMCommon::PrepareResult::tokens(input.text);
  }
  // Counts the inference-state preparations.
  void prepare() override { ++preparations; }
  int preparations = 0;

  // Walks a dotted path from one block. For "self_attn.q_proj" the dot is at 9, so the first step
  // takes "self_attn", start becomes 10, and the second step finds no dot and returns q_proj. The
  // layer index must be below the layer count.
  Module& projection(int layer, const std::string& path) {
    Module* m = children("layers")[layer].get();
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = path.find('.', start);
      m = m->child(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start)).get();
      if (dot == std::string::npos) return *m;
      start = dot + 1;
    }
  }
};

// A model class that takes no adapters.
class PlainModel : public LMCommon::LanguageModel, public Module {
 public:
  using LMCommon::LanguageModel::prepare;
  PlainModel() { setChild("proj", linear(width, width, false, 7)); }
  LMCommon::PrepareResult prepare(const LMCommon::LMInput& input, Caches&, std::optional<LMCommon::LMOutput::State>,
                                  const LMCommon::PrefillParameters&) override {
    return LMCommon::PrepareResult::tokens(input.text);
  }
};

// Binary mode writes the bytes unchanged, and an existing file is replaced. The temporary stream
// is closed at the end of the statement, so the text can be read back once the function returns.
inline void writeText(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

inline void expectClose(const Array& a, const Array& b, float tolerance = 1e-4f) {
  // Equal shapes are required first so that y[i] stays in range below. A failed ASSERT leaves only
  // this helper; the calling test is marked failed but carries on.
  ASSERT_EQ(a.shape(), b.shape());
  std::vector<float> x = a.astype(arrays::Dtype::Float32).toVector<float>();
  std::vector<float> y = b.astype(arrays::Dtype::Float32).toVector<float>();
  for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(x[i], y[i], tolerance) << "at " << i;
}

// Exact comparison with no tolerance, for checks that a value did not change at all. Different
// shapes give false before the data is read.
inline bool allEqual(const Array& a, const Array& b) {
  return a.shape() == b.shape() &&
         a.astype(arrays::Dtype::Float32).toVector<float>() == b.astype(arrays::Dtype::Float32).toVector<float>();
}

// W x (+ b) + scale · (x A) B, written out.
inline Array lowRankReference(const Array& x, const Array& weight, const Array& bias, const Array& a, const Array& b,
                              float scale) {
  // Rows of x are the inputs, hence the transposed {out, in} weight. A must be {in, rank} and B
  // {rank, out} for the second product to fit. An invalid bias array stands for a layer without
  // one.
  Array y = arrays::matmul(x, arrays::transpose(weight));
  if (bias.valid()) y = arrays::add(y, bias);
  return arrays::add(y, arrays::multiply(Array(scale), arrays::matmul(arrays::matmul(x, a), b)));
}

}  // namespace AdapterTesting
