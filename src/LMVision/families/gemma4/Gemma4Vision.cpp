/*
 * Turns pixel arrays into the soft tokens a language model reads alongside its text. Control
 * starts in Gemma4VisionModel's call operator, which cuts and projects the patches, builds one
 * pair of rotary tables, passes both to each block in turn, then pools and scales the result.
 * Gemma4MultimodalEmbedder is a separate step for the caller to run afterwards. Patch order, row
 * by row, is shared by the patch vectors, the position ids, the rotary tables and the pooling
 * matrix, so a change to one must be made in all four. Layers are registered and looked up by
 * string names.
 */
#include <LMVision/families/gemma4/Gemma4Vision.hpp>

#include <LMVision/VisionLayers.hpp>
#include <LMVision/families/qwenvl/QwenVL.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <arrays/Arrays.hpp>

#include <cmath>
#include <limits>
#include <vector>

namespace LMVision {

using arrays::Array;

namespace {

// x · rsqrt(mean(x², last axis) + eps) · weight in 32-bit float, back in x's
// type; no weight when `weight` is empty.
Array gemma4VisionRMS(const Array& x, const Array& weight, float eps) {
  // The squares need 32-bit range: a half-precision activation of 300 squares to 90000, above that
  // type's largest finite value of 65504.
  const Array x32 = arrays::astype(x, arrays::Dtype::Float32);
  const Array meanSquare = arrays::mean(arrays::square(x32), {-1}, true);
  Array y = arrays::multiply(x32, arrays::rsqrt(arrays::add(meanSquare, Array::scalar(eps, arrays::Dtype::Float32))));
  if (weight.valid()) y = arrays::multiply(y, arrays::astype(weight, arrays::Dtype::Float32));
  return arrays::astype(y, x.dtype());
}

// The cast is unchecked, so `name` must be a child registered as a Gemma4ClippableLinear; another
// layer type under that name would be undefined behaviour.
const Gemma4ClippableLinear& gemma4Linear(const arrays::nn::Module& parent, const std::string& name) {
  return static_cast<const Gemma4ClippableLinear&>(*parent.child(name));
}

// For children registered as LMText::RMSNorm, as in the block. The attention's "q_norm" and
// "k_norm" are Gemma4VisionNorm and must not be fetched through here.
Array gemma4Norm(const arrays::nn::Module& parent, const std::string& name, const Array& x) {
  return static_cast<const LMText::RMSNorm&>(*parent.child(name))(x);
}

}  // namespace

// The bounds exist as parameters only with clipping on. Their infinite starting values let finite
// numbers through unchanged until real bounds are loaded.
Gemma4ClippableLinear::Gemma4ClippableLinear(std::int64_t in, std::int64_t out, bool clipping) {
  setChild("linear", std::make_shared<arrays::nn::Linear>(in, out, false));
  if (!clipping) return;
  const double infinity = std::numeric_limits<double>::infinity();
  setParameter("input_min", Array::scalar(-infinity, arrays::Dtype::Float32));
  setParameter("input_max", Array::scalar(infinity, arrays::Dtype::Float32));
  setParameter("output_min", Array::scalar(-infinity, arrays::Dtype::Float32));
  setParameter("output_max", Array::scalar(infinity, arrays::Dtype::Float32));
}

// The presence of "input_min" stands for all four bounds, which the constructor registers
// together. Bounds are cast to the type of the value they clip, so clipping does not widen
// half-precision data to 32 bits.
Array Gemma4ClippableLinear::operator()(const Array& x) const {
  const bool clipping = hasParameter("input_min");
  const Array in = clipping ? arrays::clip(x, arrays::astype(parameter("input_min"), x.dtype()),
                                           arrays::astype(parameter("input_max"), x.dtype()))
                            : x;
  const Array y = applyVisionLinear(*this, "linear", in);
  if (!clipping) return y;
  return arrays::clip(y, arrays::astype(parameter("output_min"), y.dtype()),
                      arrays::astype(parameter("output_max"), y.dtype()));
}

namespace {

// Normalises the last axis with a learned weight, here the width of one attention head rather than
// of the whole model. The values in attention use the same formula through gemma4VisionRMS but
// carry no weight.
class Gemma4VisionNorm : public arrays::nn::Module {
 public:
  Gemma4VisionNorm(std::int64_t dimensions, float eps) : eps_(eps) {
    setParameter("weight", arrays::ones({dimensions}, arrays::Dtype::Float32));
  }
  std::string typeName() const override { return "Gemma4VisionRMSNorm"; }
  Array operator()(const Array& x) const { return gemma4VisionRMS(x, parameter("weight"), eps_); }

 private:
  float eps_;
};

// "gate_proj", "up_proj", "down_proj".
class Gemma4VisionMLP : public arrays::nn::Module {
 public:
  explicit Gemma4VisionMLP(const Gemma4VisionConfiguration& c) {
    setChild("gate_proj",
             std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, c.intermediateSize, c.useClippedLinears));
    setChild("up_proj", std::make_shared<Gemma4ClippableLinear>(c.hiddenSize, c.intermediateSize, c.useClippedLinears));
    setChild("down_proj",
             std::make_shared<Gemma4ClippableLinear>(c.intermediateSize, c.hiddenSize, c.useClippedLinears));
  }
  std::string typeName() const override { return "Gemma4VisionMLP"; }
  // A gated layer: the GELU of one projection multiplies a second projection elementwise before
  // the result is brought back to the hidden width. Each of the three projections clips to its own
  // bounds.
  Array operator()(const Array& x) const {
    const Array gate = arrays::geluApprox(gemma4Linear(*this, "gate_proj")(x));
    return gemma4Linear(*this, "down_proj")(arrays::multiply(gate, gemma4Linear(*this, "up_proj")(x)));
  }
};

// "self_attn", "mlp" and four norms, each joined to the residual stream.
class Gemma4VisionBlock : public arrays::nn::Module {
 public:
  explicit Gemma4VisionBlock(const Gemma4VisionConfiguration& c) {
    setChild("self_attn", std::make_shared<Gemma4VisionAttention>(c));
    setChild("mlp", std::make_shared<Gemma4VisionMLP>(c));
    for (const char* name :
         {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm", "post_feedforward_layernorm"})
      setChild(name, std::make_shared<LMText::RMSNorm>(c.hiddenSize, c.rmsNormEps));
  }
  std::string typeName() const override { return "Gemma4VisionTransformerBlock"; }
  // Each branch is normalised twice, on its input and again on its output before the sum. The
  // residual itself is never normalised here, and the MLP branch reads the sum that already holds
  // the attention output.
  Array operator()(const Array& x, const Array& cos, const Array& sin) const {
    const auto& attention = static_cast<const Gemma4VisionAttention&>(*child("self_attn"));
    const Array h = arrays::add(
        x, gemma4Norm(*this, "post_attention_layernorm", attention(gemma4Norm(*this, "input_layernorm", x), cos, sin)));
    const auto& mlp = static_cast<const Gemma4VisionMLP&>(*child("mlp"));
    return arrays::add(
        h, gemma4Norm(*this, "post_feedforward_layernorm", mlp(gemma4Norm(*this, "pre_feedforward_layernorm", h))));
  }
};

// Holds parameters only; the projection and the table lookup are done in Gemma4VisionModel's call
// operator. In the table [2, positions, V], index 0 of the first axis serves columns and index 1
// rows.
class Gemma4VisionPatchEmbedder : public arrays::nn::Module {
 public:
  explicit Gemma4VisionPatchEmbedder(const Gemma4VisionConfiguration& c) {
    setChild("input_proj", std::make_shared<arrays::nn::Linear>(3 * c.patchSize * c.patchSize, c.hiddenSize, false));
    setParameter("position_embedding_table", arrays::ones({2, c.positionEmbeddingSize, c.hiddenSize}));
  }
  std::string typeName() const override { return "Gemma4VisionPatchEmbedder"; }
};

// A container that gives the blocks their "encoder.layers" path. The model walks the list itself,
// because every block needs the same rotary tables.
class Gemma4VisionEncoder : public arrays::nn::Module {
 public:
  explicit Gemma4VisionEncoder(const Gemma4VisionConfiguration& c) {
    std::vector<std::shared_ptr<arrays::nn::Module>> layers;
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Gemma4VisionBlock>(c));
    setChildren("layers", std::move(layers));
  }
  std::string typeName() const override { return "Gemma4VisionTransformerModel"; }
};

}  // namespace

// Head width comes from the configuration, not from hiddenSize / heads, so heads · d may differ
// from V; "o_proj" maps it back. Keys and values may have fewer heads than queries.
Gemma4VisionAttention::Gemma4VisionAttention(const Gemma4VisionConfiguration& c)
    : heads_(c.attentionHeads), kvHeads_(c.keyValueHeads), headDim_(c.headDim), eps_(c.rmsNormEps) {
  const std::int64_t V = c.hiddenSize, d = c.headDim;
  setChild("q_proj", std::make_shared<Gemma4ClippableLinear>(V, heads_ * d, c.useClippedLinears));
  setChild("k_proj", std::make_shared<Gemma4ClippableLinear>(V, kvHeads_ * d, c.useClippedLinears));
  setChild("v_proj", std::make_shared<Gemma4ClippableLinear>(V, kvHeads_ * d, c.useClippedLinears));
  setChild("o_proj", std::make_shared<Gemma4ClippableLinear>(heads_ * d, V, c.useClippedLinears));
  setChild("q_norm", std::make_shared<Gemma4VisionNorm>(d, c.rmsNormEps));
  setChild("k_norm", std::make_shared<Gemma4VisionNorm>(d, c.rmsNormEps));
}

// Projections are split to [B, T, heads, d] before normalising, so each head is normalised on its
// own d values. Rotation also happens in that layout, since the tables carry their broadcast axis
// of 1 at the head position; only then do heads move ahead of patches for the attention product.
Array Gemma4VisionAttention::operator()(const Array& x, const Array& cos, const Array& sin) const {
  const std::int64_t B = x.dim(0), T = x.dim(1), d = headDim_;
  auto rotated = [&](const Array& s) {
    // Each axis turns its own half of the head.
    const std::int64_t w = d / 2;
    // With d = 64, w is 32: values 0 to 31 turn by the patch's column and 32 to 63 by its row.
    // Rotating the halves separately keeps rotateHalf from mixing the two axes.
    std::vector<Array> parts;
    for (std::int64_t a = 0; a < 2; ++a) {
      const Array slice = arrays::sliceAxis(s, 3, a * w, (a + 1) * w);
      const Array c = arrays::astype(arrays::sliceAxis(cos, 3, a * w, (a + 1) * w), s.dtype());
      const Array n = arrays::astype(arrays::sliceAxis(sin, 3, a * w, (a + 1) * w), s.dtype());
      parts.push_back(arrays::add(arrays::multiply(slice, c), arrays::multiply(QwenVL::rotateHalf(slice), n)));
    }
    return arrays::concatenate(parts, -1);
  };
  const auto& qNorm = static_cast<const Gemma4VisionNorm&>(*child("q_norm"));
  const auto& kNorm = static_cast<const Gemma4VisionNorm&>(*child("k_norm"));
  Array q = qNorm(arrays::reshape(gemma4Linear(*this, "q_proj")(x), {B, T, heads_, d}));
  Array k = kNorm(arrays::reshape(gemma4Linear(*this, "k_proj")(x), {B, T, kvHeads_, d}));
  // Values are normalised without a weight and are not rotated, so position affects which patches
  // are attended to, not the content that is gathered.
  Array v = gemma4VisionRMS(arrays::reshape(gemma4Linear(*this, "v_proj")(x), {B, T, kvHeads_, d}), Array(), eps_);
  q = arrays::transpose(rotated(q), {0, 2, 1, 3});
  k = arrays::transpose(rotated(k), {0, 2, 1, 3});
  v = arrays::transpose(v, {0, 2, 1, 3});
  // The scale is 1 instead of the customary 1/√d, so the normalised queries and keys alone set the
  // size of the scores. Without a mask, padded patches would be attended to like real ones.
  const Array out = arrays::fast::scaledDotProductAttention(q, k, v, 1.0f, arrays::fast::AttentionMask::none());
  return gemma4Linear(*this, "o_proj")(arrays::reshape(arrays::transpose(out, {0, 2, 1, 3}), {B, T, heads_ * d}));
}

Gemma4VisionModel::Gemma4VisionModel(const Gemma4VisionConfiguration& c) : configuration_(c) {
  setChild("patch_embedder", std::make_shared<Gemma4VisionPatchEmbedder>(c));
  setChild("encoder", std::make_shared<Gemma4VisionEncoder>(c));
  if (c.standardize) {
    setParameter("std_bias", arrays::zeros({c.hiddenSize}));
    setParameter("std_scale", arrays::ones({c.hiddenSize}));
  }
}

// Both divisions round down, sides first. With p = 16 and K = 3, 96 × 144 pixels give 6 × 9 = 54
// patches and 54 / 9 = 6 tokens; 32 × 32 gives 4 patches, and 4 / 9 = 0 is raised to 1.
std::int64_t Gemma4VisionModel::softTokens(std::int64_t height, std::int64_t width) const {
  const std::int64_t p = configuration_.patchSize, K = configuration_.poolingKernelSize;
  return std::max<std::int64_t>((height / p) * (width / p) / (K * K), 1);
}

// The cell side k is recovered from the counts instead of being passed in. For a 6 × 9 grid and 6
// outputs, 54 / 6 = 9 gives k = 3 and 3 cells per row; the patch at row 4, column 7 lands in cell
// 2 + 3 · 1 = 5 with weight 1/9. When both sides are multiples of k, each cell averages exactly k²
// patches.
Array gemma4PoolingWeights(std::int64_t rows, std::int64_t columns, std::int64_t outputs) {
  const std::int64_t N = rows * columns, n = std::max<std::int64_t>(outputs, 1);
  const std::int64_t k =
      std::max<std::int64_t>(static_cast<std::int64_t>(std::floor(std::sqrt(static_cast<double>(N / n)))), 1);
  const std::int64_t cellsPerRow = std::max<std::int64_t>(columns / k, 1);
  std::vector<float> weights(static_cast<std::size_t>(N * n), 0.0f);
  const float share = 1.0f / static_cast<float>(k * k);
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t c = 0; c < columns; ++c) {
      const std::int64_t cell = c / k + cellsPerRow * (r / k);
      if (cell < n) weights[static_cast<std::size_t>((r * columns + c) * n + cell)] = share;
    }
  return Array(weights, {N, n});
}

Array Gemma4VisionModel::operator()(const Array& input) const {
  const Gemma4VisionConfiguration& c = configuration_;
  const Array pixels = input.ndim() == 3 ? arrays::expandDims(input, 0) : input;
  const std::int64_t B = pixels.dim(0), p = c.patchSize, V = c.hiddenSize, d = c.headDim;
  const std::int64_t Hp = pixels.dim(2) / p, Wp = pixels.dim(3) / p, N = Hp * Wp;
  const std::int64_t n = softTokens(pixels.dim(2), pixels.dim(3));

  // Patch vectors run over rows, then columns, then channels. Pixels past
  // the last whole patch take no part.
  Array cropped = arrays::sliceAxis(arrays::sliceAxis(pixels, 2, 0, Hp * p), 3, 0, Wp * p);
  Array patches = arrays::reshape(cropped, {B, 3, Hp, p, Wp, p});
  // The axes become batch, grid row, grid column, pixel row, pixel column, channel. Putting both
  // grid axes ahead of the pixel axes is what makes patch r·Wp + c one contiguous vector.
  patches = arrays::reshape(arrays::transpose(patches, {0, 2, 4, 3, 5, 1}), {B, N, p * p * 3});
  const auto& embedder = *child("patch_embedder");
  const Array& projectionWeight = embedder.child("input_proj")->parameter("weight");
  // Maps pixels from [0, 1] to [-1, 1]: 0 becomes -1 and 0.75 becomes 0.5. Pixels must be floating
  // point, because 0.5 is created in their own type.
  Array x = arrays::multiply(arrays::subtract(patches, Array::scalar(0.5, patches.dtype())),
                             Array::scalar(2.0, patches.dtype()));
  // A quantised weight is stored as integers, and casting the pixels to that type would destroy
  // them, so only a floating weight type is followed.
  if (arrays::isFloating(projectionWeight.dtype())) x = arrays::astype(x, projectionWeight.dtype());
  Array h = applyVisionLinear(embedder, "input_proj", x);

  // Patch r·Wp + c sits at column c, row r.
  std::vector<std::int32_t> columnIds, rowIds;
  for (std::int64_t r = 0; r < Hp; ++r)
    for (std::int64_t col = 0; col < Wp; ++col) {
      columnIds.push_back(static_cast<std::int32_t>(col));
      rowIds.push_back(static_cast<std::int32_t>(r));
    }
  // Hp and Wp must not exceed positionEmbeddingSize, since the ids index these tables directly.
  const Array table = embedder.parameter("position_embedding_table");
  const Array columnTable = arrays::squeeze(arrays::sliceAxis(table, 0, 0, 1), {0});
  const Array rowTable = arrays::squeeze(arrays::sliceAxis(table, 0, 1, 2), {0});
  const Array positions =
      arrays::add(arrays::take(columnTable, Array(columnIds, {N}), 0), arrays::take(rowTable, Array(rowIds, {N}), 0));
  h = arrays::add(h, arrays::astype(arrays::expandDims(positions, 0), h.dtype()));

  // Rotary tables: the first half of each head turns with the column, the
  // second with the row, each in halves of base^(2i/w).
  const std::int64_t w = d / 2, half = w / 2;
  // Filling every entry needs d to be a multiple of 4, as it is halved twice. With d = 64, the row
  // angles of patch t sit at t · 64 + 32 + i and t · 64 + 48 + i for i from 0 to 15.
  std::vector<float> cosines(static_cast<std::size_t>(N * d)), sines(static_cast<std::size_t>(N * d));
  for (std::int64_t t = 0; t < N; ++t)
    for (std::int64_t a = 0; a < 2; ++a) {
      const float position =
          static_cast<float>(a == 0 ? columnIds[static_cast<std::size_t>(t)] : rowIds[static_cast<std::size_t>(t)]);
      for (std::int64_t i = 0; i < half; ++i) {
        // With a base of 100 and w = 32, i = 8 gives 100^(16/32) = 10, so a patch in column 5
        // turns by 0.5 radians.
        const float inverse = std::pow(c.ropeTheta, static_cast<float>(2 * i) / static_cast<float>(w));
        const float angle = position / inverse;
        // The same angle is stored twice, half a slice apart, because the rotation pairs value i
        // with value half + i.
        for (const std::int64_t at : {t * d + a * w + i, t * d + a * w + half + i}) {
          cosines[static_cast<std::size_t>(at)] = std::cos(angle);
          sines[static_cast<std::size_t>(at)] = std::sin(angle);
        }
      }
    }
  const Array cos(cosines, {1, N, 1, d}), sin(sines, {1, N, 1, d});
  for (const auto& block : child("encoder")->children("layers"))
    h = static_cast<const Gemma4VisionBlock&>(*block)(h, cos, sin);

  // Pooling: one product with the averaging matrix, then √V.
  const float root = std::sqrt(static_cast<float>(V));
  Array y = h;
  // When n equals N there is nothing to average and the product is skipped. Otherwise [n, N] times
  // [B, N, V] gives [B, n, V], computed in 32-bit float and cast back.
  if (n < N) {
    const Array weights = arrays::transpose(gemma4PoolingWeights(Hp, Wp, n), {1, 0});
    y = arrays::astype(arrays::matmul(weights, arrays::astype(h, arrays::Dtype::Float32)), h.dtype());
  }
  // The √V factor comes before standardising, so the stored bias and scale apply to already
  // enlarged values; swapping the steps would change the output.
  y = arrays::multiply(y, Array::scalar(root, y.dtype()));
  // "std_bias" and "std_scale" are registered together, so one check covers both. The scale
  // multiplies; it is not a deviation to divide by.
  if (hasParameter("std_bias"))
    y = arrays::multiply(arrays::subtract(y, arrays::astype(parameter("std_bias"), y.dtype())),
                         arrays::astype(parameter("std_scale"), y.dtype()));
  return y;
}

Gemma4MultimodalEmbedder::Gemma4MultimodalEmbedder(std::int64_t visionWidth, std::int64_t textWidth, float eps)
    : eps_(eps) {
  setChild("embedding_projection", std::make_shared<arrays::nn::Linear>(visionWidth, textWidth, false));
}

// Normalising happens at the vision width, before the projection, so the size of the incoming soft
// tokens is evened out while their direction is kept.
Array Gemma4MultimodalEmbedder::operator()(const Array& x) const {
  return applyVisionLinear(*this, "embedding_projection", arrays::fast::rmsNorm(x, Array(), eps_));
}

}  // namespace LMVision
