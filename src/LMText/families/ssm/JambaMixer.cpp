/*
 * Reads and checks the Jamba settings and runs the Mamba mixer built from them. decode checks
 * presence and type only, while validate holds the range and overflow checks, so validate has to
 * run before a mixer is built from the sizes. In the mixer, processSequence splits the projected
 * input into a convolution branch and a gate, puts the stored history in front and passes the
 * convolved values to selectiveScan, which steps through the positions and returns the outputs
 * with the last state. The call operator wraps this in cache reads and writes, so a long input can
 * be fed in pieces.
 */
#include <LMText/families/ssm/JambaMixer.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/ssm/SSMFields.hpp>
#include <LMText/registry/ConfigurationFields.hpp>
#include <LMText/registry/DecoderSizeCheck.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/InitialValues.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace LMText {

using arrays::Array;
using arrays::Dtype;
using LMCommon::PlainValue;
using namespace ConfigurationFields;

namespace {

const std::string jambaFamily = "JambaModel";

}  // namespace

JambaConfiguration JambaConfiguration::decode(const PlainValue& json) {
  decoding::requireObject(json, {});
  JambaConfiguration c;
  c.modelType = requiredText(json, "model_type");
  // Has to be read before the mamba_dt_rank fallback, which is derived from it: 1000 × 0.0625 =
  // 62.5 gives a rank of 63.
  c.hiddenSize = requiredInt(json, "hidden_size");
  c.intermediateSize = requiredInt(json, "intermediate_size");
  c.numHiddenLayers = requiredInt(json, "num_hidden_layers");
  c.numAttentionHeads = requiredInt(json, "num_attention_heads");
  c.numKeyValueHeads = requiredInt(json, "num_key_value_heads");
  c.attnLayerOffset = requiredInt(json, "attn_layer_offset");
  c.attnLayerPeriod = requiredInt(json, "attn_layer_period");
  c.expertLayerOffset = requiredInt(json, "expert_layer_offset");
  c.expertLayerPeriod = requiredInt(json, "expert_layer_period");
  c.mambaDConv = requiredInt(json, "mamba_d_conv");
  c.mambaDState = requiredInt(json, "mamba_d_state");
  c.mambaExpand = requiredInt(json, "mamba_expand");
  c.numExperts = requiredInt(json, "num_experts");
  c.numExpertsPerTok = requiredInt(json, "num_experts_per_tok");
  c.rmsNormEps = requiredFloat(json, "rms_norm_eps");
  c.maxPositionEmbeddings = requiredInt(json, "max_position_embeddings");
  c.vocabSize = requiredInt(json, "vocab_size");
  // ⌈hidden size × 0.0625⌉ in double precision.
  c.mambaDtRank = optional<std::int64_t>(json, "mamba_dt_rank", decoding::readInt)
                      .value_or(static_cast<std::int64_t>(std::ceil(static_cast<double>(c.hiddenSize) * 0.0625)));
  // For this and the other flags the fallback is the member's own initial value, so the defaults
  // stand in the struct alone.
  c.mambaProjBias = optional<bool>(json, "mamba_proj_bias", readBool).value_or(c.mambaProjBias);
  c.mambaConvBias = optional<bool>(json, "mamba_conv_bias", readBool).value_or(c.mambaConvBias);
  c.layersBlockType = optional<std::vector<std::string>>(json, "layers_block_type", readStringList);
  c.tieWordEmbeddings = optional<bool>(json, "tie_word_embeddings", readBool).value_or(c.tieWordEmbeddings);
  return c;
}

std::vector<std::string> JambaConfiguration::blockTypes() const {
  if (layersBlockType) return *layersBlockType;
  std::vector<std::string> types;
  // The period test in the loop condition keeps the modulo from dividing by zero; a period of 0
  // yields an empty list. With period 8 and offset 4, layers 4, 12, 20 and so on are attention. An
  // offset equal to or above a positive period matches no layer, which validate then refuses for
  // lack of attention.
  for (std::int64_t i = 0; i < numHiddenLayers && attnLayerPeriod != 0; ++i)
    types.push_back(i % attnLayerPeriod == attnLayerOffset ? "attention" : "mamba");
  return types;
}

void JambaConfiguration::validate() const {
  auto refuse = [](const std::string& what) { SSMFields::refuse(jambaFamily, what); };
  if (vocabSize < 1) refuse("vocab_size must be at least 1 (got " + std::to_string(vocabSize) + ")");
  if (numHiddenLayers < 0)
    refuse("num_hidden_layers must not be negative (got " + std::to_string(numHiddenLayers) + ")");
  // Comes before the list is derived, so a zero period is reported under its own key and not as a
  // missing attention layer further down.
  if (!layersBlockType && attnLayerPeriod == 0)
    refuse("attn_layer_period must not be 0 when layers_block_type is not given");
  const std::vector<std::string> types = blockTypes();
  if (types.size() > 65536) refuse("the model has more than 65,536 layers");
  // Must precede the remainder and the division below, both of which have one of these values as
  // divisor.
  SSMFields::requirePositive(jambaFamily, {{"hidden_size", hiddenSize},
                                           {"intermediate_size", intermediateSize},
                                           {"num_attention_heads", numAttentionHeads},
                                           {"num_key_value_heads", numKeyValueHeads},
                                           {"mamba_expand", mambaExpand},
                                           {"mamba_dt_rank", mambaDtRank},
                                           {"mamba_d_state", mambaDState}});
  // The mixer keeps K − 1 past inputs, so 2 is the smallest kernel that leaves a history to store.
  if (mambaDConv < 2) refuse("mamba_d_conv must be at least 2 (got " + std::to_string(mambaDConv) + ")");
  // Each key/value head serves a whole number of query heads: 32 and 8 give groups of 4, while 32
  // and 6 are refused.
  if (numAttentionHeads % numKeyValueHeads != 0)
    refuse("num_attention_heads (" + std::to_string(numAttentionHeads) +
           ") must be a multiple of num_key_value_heads (" + std::to_string(numKeyValueHeads) + ")");
  if (hiddenSize / numAttentionHeads < 1) refuse("hidden_size must be at least num_attention_heads");
  // These products cover the doubled in_proj width and the sizes of A_log, the convolution weight
  // and the dt_proj weight. Testing them first means innerSize and the constructor can multiply
  // without wrapping.
  if (productOverflows({hiddenSize, mambaExpand, 2}) || productOverflows({hiddenSize, mambaExpand, mambaDState}) ||
      productOverflows({hiddenSize, mambaExpand, mambaDConv}) ||
      productOverflows({hiddenSize, mambaExpand, mambaDtRank}))
    refuse("hidden_size × mamba_expand overflows");
  // The first test is R + 2N ≤ max rearranged so that it cannot overflow itself. The second forms
  // that sum, and is reached only when the first has shown that it fits.
  if (mambaDState > (std::numeric_limits<std::int64_t>::max() - mambaDtRank) / 2 ||
      productOverflows({mambaDtRank + 2 * mambaDState, hiddenSize, mambaExpand}))
    refuse("mamba_dt_rank + 2 × mamba_d_state overflows");
  if (productOverflows({vocabSize, hiddenSize}) || productOverflows({intermediateSize, hiddenSize, 3}))
    refuse("the layer sizes overflow");
  if (numExperts < 0) refuse("num_experts must not be negative (got " + std::to_string(numExperts) + ")");
  // A dense model skips these checks, so its num_experts_per_tok may hold any value.
  if (sparse()) {
    if (numExpertsPerTok < 1 || numExpertsPerTok > numExperts)
      refuse("num_experts_per_tok must lie between 1 and num_experts (" + std::to_string(numExperts) + "), got " +
             std::to_string(numExpertsPerTok));
    if (numExperts > 65536 || productOverflows({numExperts, intermediateSize, hiddenSize, 3}))
      refuse("the expert sizes overflow");
  }
  // JambaModel makes its mask against the first attention layer's cache and needs such a layer to
  // exist.
  if (std::find(types.begin(), types.end(), "attention") == types.end())
    refuse("the layers hold no \"attention\" layer");
  // all_of is also true for an empty list, but the check above has already refused that.
  if (std::all_of(types.begin(), types.end(), [](const std::string& t) { return t == "attention"; }))
    refuse("the layers hold no Mamba layer");
}

JambaMambaMixer::JambaMambaMixer(const JambaConfiguration& c)
    : inner_(c.innerSize()), stateSize_(c.mambaDState), kernel_(c.mambaDConv), rank_(c.mambaDtRank) {
  const std::int64_t H = c.hiddenSize, I = inner_, N = stateSize_, K = kernel_, R = rank_;
  setChild("in_proj", std::make_shared<arrays::nn::Linear>(H, 2 * I, c.mambaProjBias));
  auto conv = std::make_shared<arrays::nn::Module>();
  // One single-channel kernel of length K per inner channel, as the depthwise convolution in
  // processSequence expects. Checkpoints with the last two axes swapped are turned to this shape
  // by the model's sanitize.
  conv->setParameter("weight", arrays::nn::initialZeros({I, K, 1}));
  if (c.mambaConvBias) conv->setParameter("bias", arrays::nn::initialZeros({I}));
  setChild("conv1d", conv);
  // One projection yields the step input, B and C side by side, and selectiveScan slices them in
  // that order. R = 256 and N = 16 give a width of 288.
  setChild("x_proj", std::make_shared<arrays::nn::Linear>(I, R + 2 * N, false));
  setChild("dt_proj", std::make_shared<arrays::nn::Linear>(R, I, true));
  // Each row starts as log 1 to log N, so −exp(A_log) gives −1 to −N and every state entry has its
  // own decay rate. Storing the logarithm keeps A from turning positive whatever values are loaded
  // or learned.
  setParameter("A_log", arrays::nn::initialValue({I, N}, Dtype::Float32, [I, N] {
                 const Array row = arrays::arange(1.0, static_cast<double>(N) + 1.0, 1.0, Dtype::Float32);
                 return arrays::log(arrays::broadcastTo(arrays::reshape(row, {1, N}), {I, N}));
               }));
  setParameter("D", arrays::nn::initialOnes({I}));
  setChild("out_proj", std::make_shared<arrays::nn::Linear>(I, H, c.mambaProjBias));
  setChild("dt_layernorm", std::make_shared<RMSNorm>(R, c.rmsNormEps));
  setChild("b_layernorm", std::make_shared<RMSNorm>(N, c.rmsNormEps));
  setChild("c_layernorm", std::make_shared<RMSNorm>(N, c.rmsNormEps));
}

// Needs at least one position, since the result is built from at least one y and a final state.
// The passed state is not modified; the new one is returned for the caller to keep.
std::pair<Array, Array> JambaMambaMixer::selectiveScan(const Array& u, const Array& A,
                                                       const std::optional<Array>& initial) const {
  const std::int64_t T = u.dim(1), R = rank_, N = stateSize_;
  auto norm = [&](const char* name, const Array& x) { return static_cast<const RMSNorm&>(*child(name))(x); };
  const Array p = applyLinear(*this, "x_proj", u);
  const Array dt = norm("dt_layernorm", arrays::sliceAxis(p, -1, 0, R));
  const Array B = norm("b_layernorm", arrays::sliceAxis(p, -1, R, R + N));
  const Array C = norm("c_layernorm", arrays::sliceAxis(p, -1, R + N, R + 2 * N));
  // softplus keeps the step sizes from going negative. As A is not positive either, exp(Δ·A) stays
  // at or below 1, and the old state fades instead of growing.
  const Array delta = arrays::softplus(applyLinear(*this, "dt_proj", dt));
  // Per position: the decay exp(Δ·A) and the input Δ·u ⊗ B [B, I, N], one
  // step of the recurrence, and y = h·C. Only one position's terms are held
  // at a time, so memory stays at one state whatever the prompt length.
  const Array deltaU = arrays::multiply(delta, u);
  std::optional<Array> h = initial;
  std::vector<Array> ys;
  ys.reserve(static_cast<std::size_t>(T));
  for (std::int64_t t = 0; t < T; ++t) {
    const Array deltaT = arrays::squeeze(arrays::sliceAxis(delta, 1, t, t + 1), 1);  // [B, I]
    // [B, I, 1] times [B, 1, N] broadcasts to the outer product, one entry per inner channel and
    // state entry.
    const Array dBx =
        arrays::multiply(arrays::expandDims(arrays::squeeze(arrays::sliceAxis(deltaU, 1, t, t + 1), 1), -1),
                         arrays::sliceAxis(B, 1, t, t + 1));  // [B, I, N]
    if (h) {
      const Array dA = arrays::exp(arrays::multiply(arrays::expandDims(deltaT, -1), A));
      h = arrays::add(arrays::multiply(*h, dA), dBx);
    } else {
      // The same as a step from an all-zero state, since 0 · exp(Δ·A) adds nothing, so the zeros
      // and the exponential are spared.
      h = dBx;
    }
    const Array Ct = arrays::expandDims(arrays::squeeze(arrays::sliceAxis(C, 1, t, t + 1), 1), -1);  // [B, N, 1]
    ys.push_back(arrays::matmul(*h, Ct));                                                            // [B, I, 1]
  }
  // The T columns of shape [B, I, 1] join to [B, I, T] before the last two axes are swapped.
  Array y = arrays::transpose(arrays::concatenate(ys, -1), {0, 2, 1});  // [B, T, I]
  // D carries each channel of the input past the state, straight into the output.
  y = arrays::add(y, arrays::multiply(parameter("D"), u));
  return {y, *h};
}

JambaMambaMixer::Sequence JambaMambaMixer::processSequence(const Array& x, const std::optional<Array>& convolutionState,
                                                           const std::optional<Array>& state) const {
  const std::int64_t b = x.dim(0), T = x.dim(1), I = inner_, K = kernel_;
  const Array xz = applyLinear(*this, "in_proj", x);
  const Array xs = arrays::sliceAxis(xz, -1, 0, I);
  const Array z = arrays::sliceAxis(xz, -1, I, 2 * I);
  const Array previous = convolutionState ? *convolutionState : arrays::zeros({b, K - 1, I}, xs.dtype());
  // The K − 1 earlier inputs replace padding and keep the convolution causal: with K = 4 and T =
  // 10, 13 positions go in and 10 come out, each built from its own input and the three before it.
  const Array full = arrays::concatenate({previous, xs}, 1);
  const auto& conv = *child("conv1d");
  Array c = arrays::conv1d(full, conv.parameter("weight"), 1, 0, 1, static_cast<int>(I));
  if (conv.hasParameter("bias")) c = arrays::add(c, conv.parameter("bias"));
  const Array u = arrays::silu(c);
  const Array A = arrays::negative(arrays::exp(parameter("A_log")));
  auto [y, next] = selectiveScan(u, A, state);
  const Array output = applyLinear(*this, "out_proj", arrays::multiply(arrays::silu(z), y));
  // Keeps the last K − 1 positions of history and input together. When T is small, part of the old
  // history survives: with K = 4 and T = 1 the slice 1 to 4 holds two old inputs and the new one.
  return {output, arrays::contiguous(arrays::sliceAxis(full, 1, T, T + K - 1)), next};
}

Array JambaMambaMixer::operator()(const Array& x, LMCommon::MambaCache* cache) const {
  if (!cache) return processSequence(x, std::nullopt, std::nullopt).output;
  // An unset slot becomes nullopt, which starts from zero history and no state, so a fresh cache
  // gives the same output as no cache.
  auto slot = [&](int i) { return cache->slot(i).valid() ? std::optional<Array>(cache->slot(i)) : std::nullopt; };
  Sequence s = processSequence(x, slot(0), slot(1));
  // Both slots are replaced after the same run, because history and state must describe the same
  // position for the next call to continue correctly.
  cache->setSlot(0, s.convolutionState);
  cache->setSlot(1, s.state);
  cache->advance(x.dim(1));
  cache->setOffset(cache->offset() + x.dim(1));
  return s.output;
}

}  // namespace LMText
