/*
 * Builds and runs a decoder whose layers mix tokens either by a gated recurrent step or by full
 * attention, followed by a dense or a sparse expert feed-forward. Token ids are embedded, pass
 * through the layers with one cache per layer, and are normed and turned into logits. Recurrent
 * layers keep their two states in the slots of a MambaCache, so the cache list has to follow the
 * layer order. Sanitizing brings weight names and layouts into the form the modules expect;
 * prepare can then fuse the recurrent layers' input projections, and a later change to those
 * weights drops the fusion. The vision-language wrappers rename keys and hand the work to the text
 * model.
 */
#include <LMText/families/hybrid/Qwen35.hpp>

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/families/hybrid/Qwen3NextLayers.hpp>

#include <LMCommon/cache/LayerCacheFactories.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/GatedDelta.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/RouterTopK.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/reasoning/ReasoningConfig.hpp>

#include <arrays/InitialValues.hpp>
#include <arrays/Arrays.hpp>

#include <cmath>
#include <stdexcept>

namespace LMText {

using arrays::Array;
using arrays::Dtype;
using arrays::nn::Module;

namespace {

// The order is part of the layout: projectInputs cuts the fused output in this order, and the
// recorded views are matched to the names by index.
const char* const inputProjectionKeys[] = {"in_proj_qkv", "in_proj_z", "in_proj_b", "in_proj_a"};

bool isInputProjectionKey(const std::string& key) {
  for (const char* name : inputProjectionKeys)
    if (key == name) return true;
  return false;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
// The cast is unchecked, so `name` must be a child that was set up as an RMSNorm.
Array runNorm(const Module& parent, const std::string& name, const Array& x) {
  return static_cast<const RMSNorm&>(*parent.child(name))(x);
}

}  // namespace

// MARK: - Gated delta-net

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c) : Qwen35GatedDeltaNet(c, true) {}

// Creates none of the four input projections and keeps fusion off with them, even where the global
// setting enables it.
Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c, WithoutInputProjections)
    : Qwen35GatedDeltaNet(c, false) {}

// convDim_ is computed from keyDim_ and valueDim_, and members are initialised in declaration
// order, so the class must declare those two first. With 16 key heads and 32 value heads of size
// 128, the key width is 2048, the value width 4096 and the convolution width 2 * 2048 + 4096 =
// 8192.
Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const Qwen35TextConfiguration& c, bool separateInputProjections)
    : hiddenSize_(c.hiddenSize),
      numKHeads_(c.linearNumKeyHeads),
      numVHeads_(c.linearNumValueHeads),
      headKDim_(c.linearKeyHeadDim),
      headVDim_(c.linearValueHeadDim),
      convKernelSize_(c.linearConvKernelDim),
      keyDim_(c.linearNumKeyHeads * c.linearKeyHeadDim),
      valueDim_(c.linearNumValueHeads * c.linearValueHeadDim),
      convDim_(2 * keyDim_ + valueDim_),
      fusedInputProjectionEnabled_(separateInputProjections && LMCommon::isFusedQuantizedProjectionEnabled()) {
  // The test for zero comes first because the remainder would otherwise divide by zero.
  if (numKHeads_ <= 0 || numVHeads_ % numKHeads_ != 0)
    throw std::invalid_argument("Qwen35GatedDeltaNet requires value heads that are a multiple of the key heads");
  auto conv = std::make_shared<Module>();
  // The layout is channels, taps, 1: one filter per channel, as step runs the convolution with
  // convDim_ groups. convertPublishedHybridWeights brings loaded weights into this layout.
  conv->setParameter("weight", arrays::nn::initialZeros({convDim_, convKernelSize_, 1}));
  setChild("conv1d", conv);
  if (separateInputProjections) {
    setChild("in_proj_qkv", std::make_shared<arrays::nn::Linear>(hiddenSize_, convDim_, false));
    setChild("in_proj_z", std::make_shared<arrays::nn::Linear>(hiddenSize_, valueDim_, false));
    setChild("in_proj_b", std::make_shared<arrays::nn::Linear>(hiddenSize_, numVHeads_, false));
    setChild("in_proj_a", std::make_shared<arrays::nn::Linear>(hiddenSize_, numVHeads_, false));
  }
  setParameter("dt_bias", arrays::nn::initialOnes({numVHeads_}));
  // log of uniform values in [0, 16): only a start until loading.
  setParameter(
      "A_log", arrays::nn::initialValue({numVHeads_}, Dtype::Float32, [&] {
        // The fixed random key makes the starting values the same on each construction.
        return arrays::log(arrays::random::uniform(0.0f, 16.0f, {numVHeads_}, Dtype::Float32, arrays::random::key(0)));
      }));
  // The norm is sized for a single value head, since step applies it before the heads are joined.
  setChild("norm", std::make_shared<Qwen3NextRMSNormGated>(headVDim_, c.rmsNormEps));
  setChild("out_proj", std::make_shared<arrays::nn::Linear>(valueDim_, hiddenSize_, false));
}

// Tells whether the fused layer still stands for the current children. They must be the very
// modules that were recorded, and their arrays must share buffers with the fused layer. Identity
// is compared, not content, so an array replaced by an equal one in a new buffer counts as stale.
bool Qwen35GatedDeltaNet::fusionIsCurrent() const {
  // The size test also protects the indexing of fusedViews_ below.
  if (!fused_.isPrepared() || fusedViews_.size() != 4) return false;
  const auto& fusedLayer = *fused_.fused();
  for (std::size_t i = 0; i < 4; ++i) {
    const std::shared_ptr<Module> current = child(inputProjectionKeys[i]);
    if (current != fusedViews_[i]) return false;
    // A parameter the child lacks is skipped, while one that the child has and the fused layer
    // lacks makes the fusion stale.
    for (const char* name : {"weight", "scales", "biases"})
      if (current->hasParameter(name) &&
          (!fusedLayer.hasParameter(name) || current->parameter(name).buffer() != fusedLayer.parameter(name).buffer()))
        return false;
  }
  return true;
}

// Stores the children as they stand now, so it has to run after prepare has installed the modules
// that belong to the fused layer.
void Qwen35GatedDeltaNet::recordFusedViews() {
  fusedViews_.clear();
  for (const char* key : inputProjectionKeys) fusedViews_.push_back(child(key));
}

// Asks the cache to forget its fused layer. The recorded views are cleared only when the cache
// then reports that it is unprepared; otherwise they stay, and fusionIsCurrent goes on comparing
// against them.
void Qwen35GatedDeltaNet::invalidateFusedInputProjection() {
  fused_.reset();
  if (fused_.state() == LMCommon::FusedQuantizedLinearProjectionCache::State::unprepared) fusedViews_.clear();
}

// Returns whether a fused layer is ready. A false result is no error, as projectInputs then runs
// the four projections one by one.
bool Qwen35GatedDeltaNet::prepareFusedInputProjection() {
  // A stale fusion is dropped first, so that the cache does not answer with a layer built from
  // replaced weights.
  if (fused_.isPrepared() && !fusionIsCurrent()) invalidateFusedInputProjection();
  std::vector<std::shared_ptr<Module>> sources;
  for (const char* key : inputProjectionKeys) sources.push_back(child(key));
  // The callback puts the modules handed back by the cache in place of the four children, in the
  // order of inputProjectionKeys.
  const bool ready = fused_.prepare(fusedInputProjectionEnabled_, sources,
                                    [this](const std::vector<std::shared_ptr<Module>>& modules) {
                                      // The bound of 4 keeps the index inside the key table
                                      // whatever the length of the list.
                                      for (std::size_t i = 0; i < modules.size() && i < 4; ++i)
                                        setChild(inputProjectionKeys[i], modules[i]);
                                    });
  // The views are empty after a new fusion. When the fusion was already current they are filled,
  // and the existing record is kept.
  if (ready && fusedViews_.empty()) recordFusedViews();
  return ready;
}

// Applies the new values first and then drops the fusion if one of them belongs to an input
// projection.
void Qwen35GatedDeltaNet::updateParameters(const std::map<std::string, Array>& flat, bool verify) {
  update(flat, verify);
  for (const auto& [key, value] : flat)
    for (const char* name : inputProjectionKeys)
      if (startsWith(key, std::string(name) + ".")) {
        // One matching key is enough, since the four projections are fused as a unit. The dot in
        // the prefix means that "in_proj_a.weight" matches but a longer name such as
        // "in_proj_all.weight" does not.
        invalidateFusedInputProjection();
        return;
      }
}

// Replacing another child, such as "norm", leaves the fusion in place because the fused layer does
// not contain it.
void Qwen35GatedDeltaNet::updateModule(const std::string& key, std::shared_ptr<Module> module) {
  setChild(key, std::move(module));
  if (isInputProjectionKey(key)) invalidateFusedInputProjection();
}

// Both paths return the same shapes: qkv as one wide row per token, z split into value heads, and
// b and a with one number per value head.
Qwen35GatedDeltaNet::Projections Qwen35GatedDeltaNet::projectInputs(const Array& hidden, std::int64_t B,
                                                                    std::int64_t L) {
  // The repeated check catches children or arrays that were replaced without going through
  // updateParameters or updateModule.
  if (fused_.isPrepared() && !fusionIsCurrent()) invalidateFusedInputProjection();
  if (fusedInputProjectionEnabled_ && fused_.isPrepared()) {
    const Array all = (*fused_.fused())(hidden);
    Projections p;
    // With a convolution width of 8192, a value width of 4096 and 32 value heads, qkv takes
    // columns 0 to 8192, z 8192 to 12288, b 12288 to 12320 and a 12320 to 12352, end excluded.
    p.qkv = arrays::sliceAxis(all, -1, 0, convDim_);
    p.z = arrays::reshape(arrays::sliceAxis(all, -1, convDim_, convDim_ + valueDim_), {B, L, numVHeads_, headVDim_});
    p.b = arrays::sliceAxis(all, -1, convDim_ + valueDim_, convDim_ + valueDim_ + numVHeads_);
    p.a = arrays::sliceAxis(all, -1, convDim_ + valueDim_ + numVHeads_, convDim_ + valueDim_ + 2 * numVHeads_);
    return p;
  }
  Projections p;
  p.qkv = applyLinear(*this, "in_proj_qkv", hidden);
  p.z = arrays::reshape(applyLinear(*this, "in_proj_z", hidden), {B, L, numVHeads_, headVDim_});
  p.b = applyLinear(*this, "in_proj_b", hidden);
  p.a = applyLinear(*this, "in_proj_a", hidden);
  return p;
}

// The convolution needs the K - 1 rows before the first token, so a kernel of 4 starts with 3 zero
// rows. The recurrent state is float32 whatever `dtype` is.
std::pair<Array, Array> Qwen35GatedDeltaNet::makeInitialStates(std::int64_t batch, Dtype dtype) const {
  return {arrays::zeros({batch, convKernelSize_ - 1, convDim_}, dtype),
          arrays::zeros({batch, numVHeads_, headVDim_, headKDim_}, Dtype::Float32)};
}

// Runs L tokens from the given states and returns the output with the states after the last token.
// When checkpointAfter lies strictly inside the sequence, the states at that point are returned as
// well. The caller's states are not written to; storing the new ones is left to the decoder layer.
Qwen35GatedDeltaNet::StepResult Qwen35GatedDeltaNet::step(const Array& x, const Array& convState,
                                                          const Array& recurrentState, const std::optional<Array>& mask,
                                                          std::optional<std::int64_t> checkpointAfter) {
  const std::int64_t B = x.dim(0), L = x.dim(1), K = convKernelSize_;
  Projections p = projectInputs(x, B, L);
  Array qkv = p.qkv;
  // Masked tokens are zeroed before the convolution, so they add nothing to later rows and enter
  // the next convolution state as zeros.
  if (mask) qkv = arrays::where(arrays::expandDims(*mask, -1), qkv, Array::scalar(0.0, qkv.dtype()));

  const Array& weight = child("conv1d")->parameter("weight");
  const bool halfPrecision = qkv.dtype() == Dtype::Float16 || qkv.dtype() == Dtype::BFloat16;
  Array convOut, nextConv, window;
  // A single unmasked token in half precision takes a path of its own, which widens the products
  // and their sum to float32 and converts back once at the end.
  if (!mask && L == 1 && halfPrecision) {
    // One new row: the K taps summed directly in float32.
    Array sum;
    for (std::int64_t j = 0; j < K; ++j) {
      // The first K - 1 taps meet the stored rows, oldest first, and the last tap meets the new
      // row.
      const Array row = j < K - 1 ? arrays::sliceAxis(convState, 1, j, j + 1) : qkv;  // [B, 1, C]
      const Array tap = arrays::reshape(arrays::sliceAxis(weight, 1, j, j + 1), {convDim_});
      const Array term = arrays::multiply(arrays::astype(row, Dtype::Float32), arrays::astype(tap, Dtype::Float32));
      sum = j == 0 ? term : arrays::add(sum, term);
    }
    convOut = arrays::reshape(arrays::astype(sum, qkv.dtype()), {B, 1, convDim_});
    // The oldest row drops out and the new one is appended: for K = 4, stored rows 1 and 2 are
    // followed by the new row.
    nextConv = K > 1 ? arrays::concatenate({arrays::sliceAxis(convState, 1, 1, K - 1), qkv}, 1)
                     : arrays::zeros({B, 0, convDim_}, qkv.dtype());
  } else {
    // The stored rows take the place of padding: K - 1 + L rows give exactly L outputs, and none
    // of them sees a later token. For K = 4 and L = 5, 8 rows give 5 outputs.
    window = arrays::concatenate({convState, qkv}, 1);
    convOut = arrays::conv1d(window, weight, 1, 0, 1, static_cast<int>(convDim_));
    // These are the last K - 1 rows of the window, rows 5 to 7 in a window of 8 with K = 4. When L
    // is smaller than K - 1, some of them still come from the previous state.
    nextConv = K > 1 ? arrays::contiguous(arrays::sliceAxis(window, 1, L, L + K - 1))
                     : arrays::zeros({B, 0, convDim_}, qkv.dtype());
  }
  convOut = arrays::silu(convOut);
  // The channels are ordered queries, keys, values, with the first two equally wide.
  Array q = arrays::reshape(arrays::sliceAxis(convOut, -1, 0, keyDim_), {B, L, numKHeads_, headKDim_});
  Array k = arrays::reshape(arrays::sliceAxis(convOut, -1, keyDim_, 2 * keyDim_), {B, L, numKHeads_, headKDim_});
  const Array v = arrays::reshape(arrays::sliceAxis(convOut, -1, 2 * keyDim_, convDim_), {B, L, numVHeads_, headVDim_});

  // The unweighted norm leaves a head vector with a length of about the square root of its size,
  // so s brings keys to about length 1 and queries, scaled by s twice, to s. For a head size of
  // 64, s is 0.125 and the query factor is 0.015625.
  const float s = std::pow(static_cast<float>(headKDim_), -0.5f);
  q = arrays::multiply(Array::scalar(static_cast<double>(s * s), q.dtype()), arrays::fast::rmsNorm(q, Array(), 1e-6f));
  k = arrays::multiply(Array::scalar(static_cast<double>(s), q.dtype()), arrays::fast::rmsNorm(k, Array(), 1e-6f));

  const Array& aLog = parameter("A_log");
  const Array& dtBias = parameter("dt_bias");
  const bool useKernel = !isTraining();
  StepResult result;
  Array y;
  // A checkpoint at 0 or at L does not split the run. The checkpoint fields of the result then
  // stay unset, and the decoder layer saves none.
  if (checkpointAfter && *checkpointAfter > 0 && *checkpointAfter < L) {
    const std::int64_t A = *checkpointAfter;
    auto part = [&](const Array& t, std::int64_t from, std::int64_t to) { return arrays::sliceAxis(t, 1, from, to); };
    // An empty Array stands for the absence of a mask in gatedDeltaUpdate.
    const Array firstMask = mask ? part(*mask, 0, A) : Array();
    const Array secondMask = mask ? part(*mask, A, L) : Array();
    // The sequence is run in two parts because the update hands back the state at its end alone;
    // cutting at A exposes the state after the first A tokens.
    auto [y1, stateA] = LMCommon::gatedDeltaUpdate(part(q, 0, A), part(k, 0, A), part(v, 0, A), part(p.a, 0, A),
                                                   part(p.b, 0, A), aLog, dtBias, recurrentState, firstMask, useKernel);
    // The second part continues from stateA, so its final state covers the whole sequence.
    auto [y2, stateL] = LMCommon::gatedDeltaUpdate(part(q, A, L), part(k, A, L), part(v, A, L), part(p.a, A, L),
                                                   part(p.b, A, L), aLog, dtBias, stateA, secondMask, useKernel);
    y = arrays::concatenate({y1, y2}, 1);
    result.recurrentState = stateL;
    result.checkpointRecurrentState = stateA;
    if (!window.valid()) window = arrays::concatenate({convState, qkv}, 1);
    // The window begins with K - 1 older rows, so token t is at row K - 1 + t and the K - 1 rows
    // ending with token A - 1 start at row A. For K = 4 and A = 2 these are rows 2 to 4: one
    // stored row and the first two tokens.
    result.checkpointConvState = K >= 2 ? arrays::contiguous(arrays::sliceAxis(window, 1, A, A + K - 1))
                                        : arrays::zeros({B, 0, convDim_}, qkv.dtype());
  } else {
    auto [yAll, state] =
        LMCommon::gatedDeltaUpdate(q, k, v, p.a, p.b, aLog, dtBias, recurrentState, mask ? *mask : Array(), useKernel);
    y = yAll;
    result.recurrentState = state;
  }
  const auto& norm = static_cast<const Qwen3NextRMSNormGated&>(*child("norm"));
  // The norm takes z as its gate while both are still split into heads; the heads are joined
  // afterwards for the output projection.
  const Array o = arrays::reshape(norm(y, p.z), {B, L, valueDim_});
  result.output = applyLinear(*this, "out_proj", o);
  result.convState = nextConv;
  return result;
}

// MARK: - Attention

Qwen35Attention::Qwen35Attention(const Qwen35TextConfiguration& c)
    : attentionHeads_(c.attentionHeads),
      kvHeads_(c.kvHeads),
      headDim_(c.resolvedHeadDim()),
      scale_(std::pow(static_cast<float>(c.resolvedHeadDim()), -0.5f)) {
  const std::int64_t H = c.hiddenSize, D = headDim_;
  // The query projection is twice as wide as the heads need, because the second half of each
  // head's output is the gate for the attention result.
  setChild("q_proj", std::make_shared<arrays::nn::Linear>(H, 2 * attentionHeads_ * D, c.attentionBias));
  setChild("k_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * D, c.attentionBias));
  setChild("v_proj", std::make_shared<arrays::nn::Linear>(H, kvHeads_ * D, c.attentionBias));
  setChild("o_proj", std::make_shared<arrays::nn::Linear>(attentionHeads_ * D, H, c.attentionBias));
  setChild("q_norm", std::make_shared<RMSNorm>(D, c.rmsNormEps));
  setChild("k_norm", std::make_shared<RMSNorm>(D, c.rmsNormEps));
  rope_ = LMCommon::initializeRope(static_cast<int>(c.rotaryDimensions()), c.ropeTheta, false, c.ropeScaling,
                                   c.maxPositionEmbeddings);
}

// Returns queries, keys and values as batch, heads, tokens, head size, ready for rotation. The
// gate keeps the token layout and has to be passed on to output.
Qwen35Attention::Projected Qwen35Attention::projections(const Array& x) const {
  const std::int64_t B = x.dim(0), L = x.dim(1), D = headDim_;
  // The split into heads comes before the cut into query and gate, so the two halves alternate
  // head by head in the projection's output.
  const Array both = arrays::reshape(applyLinear(*this, "q_proj", x), {B, L, attentionHeads_, 2 * D});
  Projected p;
  const Array queries = runNorm(*this, "q_norm", arrays::sliceAxis(both, -1, 0, D));
  p.gate = arrays::reshape(arrays::sliceAxis(both, -1, D, 2 * D), {B, L, attentionHeads_ * D});
  const Array keys = runNorm(*this, "k_norm", arrays::reshape(applyLinear(*this, "k_proj", x), {B, L, kvHeads_, D}));
  const Array values = arrays::reshape(applyLinear(*this, "v_proj", x), {B, L, kvHeads_, D});
  p.queries = arrays::transpose(queries, {0, 2, 1, 3});
  p.keys = arrays::transpose(keys, {0, 2, 1, 3});
  p.values = arrays::transpose(values, {0, 2, 1, 3});
  return p;
}

// Expects the attention result with heads on axis 1, hence the length from axis 2. The gate passes
// through a sigmoid and scales the joined heads element by element before the output projection.
Array Qwen35Attention::output(const Array& attention, const Array& gate) const {
  const std::int64_t B = attention.dim(0), L = attention.dim(2);
  const Array joined = arrays::reshape(arrays::transpose(attention, {0, 2, 1, 3}), {B, L, attentionHeads_ * headDim_});
  return applyLinear(*this, "o_proj", arrays::multiply(joined, arrays::sigmoid(gate)));
}

// MARK: - Sparse mixture of experts

Qwen35SparseMoeBlock::Qwen35SparseMoeBlock(const Qwen35TextConfiguration& c)
    : topK_(static_cast<int>(c.numExpertsPerTok)), normTopkProb_(c.normTopkProb) {
  // The router has one output per expert and no bias.
  setChild("gate", std::make_shared<arrays::nn::Linear>(c.hiddenSize, c.numExperts, false));
  setChild("switch_mlp",
           std::make_shared<LMCommon::SwitchGLU>(c.hiddenSize, c.moeIntermediateSize, c.numExperts, false));
  setChild("shared_expert", std::make_shared<Qwen3NextMLP>(c.hiddenSize, c.sharedExpertIntermediateSize));
  setChild("shared_expert_gate", std::make_shared<arrays::nn::Linear>(c.hiddenSize, 1, false));
}

// Adds two parts: the weighted sum of the topK_ chosen experts for each token, and a shared expert
// that sees every token.
Array Qwen35SparseMoeBlock::operator()(const Array& x) const {
  // The leading axes are flattened for the experts: an input of shape [2, 5, H] becomes 10 rows,
  // and the result gets the input's shape back below.
  const std::int64_t H = x.dim(-1), N = x.size() / H;
  const Array probabilities = arrays::softmax(applyLinear(*this, "gate", x), -1, true);
  const auto [indices, scores] = LMCommon::moeRouterTopK(probabilities, topK_, normTopkProb_);
  const auto& experts = static_cast<const LMCommon::SwitchGLU&>(*child("switch_mlp"));
  Array y = experts.callAndWeightedReduce(arrays::reshape(x, {N, H}), arrays::reshape(indices, {N, topK_}),
                                          arrays::reshape(scores, {N, topK_}), true);
  y = arrays::reshape(y, x.shape());
  const Array shared = static_cast<const Qwen3NextMLP&>(*child("shared_expert"))(x);
  // The shared gate has one output per token, which broadcasts over the whole hidden width.
  return arrays::add(y, arrays::multiply(arrays::sigmoid(applyLinear(*this, "shared_expert_gate", x)), shared));
}

// MARK: - Decoder layer

Qwen35DecoderLayer::Qwen35DecoderLayer(const Qwen35TextConfiguration& c, std::int64_t layerIdx, bool forceFullAttention)
    : Qwen35DecoderLayer(
          c,
          !forceFullAttention && !c.isFullAttentionLayer(layerIdx) ? std::make_shared<Qwen35GatedDeltaNet>(c) : nullptr,
          c.numExperts >= 1) {}

// A null mixer makes this an attention layer, which is how the constructor above passes on its
// choice. isLinear_ is set in the initialiser list, before the body moves the pointer away.
Qwen35DecoderLayer::Qwen35DecoderLayer(const Qwen35TextConfiguration& c, std::shared_ptr<Qwen35GatedDeltaNet> mixer,
                                       bool sparse)
    : isLinear_(mixer != nullptr), sparse_(sparse) {
  if (mixer)
    setChild("linear_attn", std::move(mixer));
  else
    setChild("self_attn", std::make_shared<Qwen35Attention>(c));
  setChild("input_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  setChild("post_attention_layernorm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
  if (sparse_)
    setChild("mlp", std::make_shared<Qwen35SparseMoeBlock>(c));
  else
    setChild("mlp", std::make_shared<Qwen3NextMLP>(c.hiddenSize, c.intermediateSize));
}

// Does the second half of the layer on its own, for a caller that has already added the result of
// the token mixing to `x`.
Array Qwen35DecoderLayer::feedForwardResidual(const Array& x) const {
  return arrays::add(x, feedForward(runNorm(*this, "post_attention_layernorm", x)));
}

Array Qwen35DecoderLayer::inputNorm(const Array& x) const { return runNorm(*this, "input_layernorm", x); }

// Gives null for an attention layer. The pointer is borrowed from the child and must not outlive
// it.
Qwen35GatedDeltaNet* Qwen35DecoderLayer::linearAttention() const {
  return isLinear_ ? static_cast<Qwen35GatedDeltaNet*>(child("linear_attn").get()) : nullptr;
}

// sparse_ picks the type for an unchecked cast, so the "mlp" child must keep the type that the
// constructor gave it.
Array Qwen35DecoderLayer::feedForward(const Array& x) const {
  if (sparse_) return static_cast<const Qwen35SparseMoeBlock&>(*child("mlp"))(x);
  return static_cast<const Qwen3NextMLP&>(*child("mlp"))(x);
}

// Mixes tokens over the normed input, adds the result to the raw input, and does the same with the
// feed-forward. A recurrent layer ignores attentionMask and rotation; an attention layer ignores
// ssmMask and checkpointAfter.
Array Qwen35DecoderLayer::operator()(const Array& x, const LMCommon::AttentionMaskMode& attentionMask,
                                     const std::optional<Array>& ssmMask, LMCommon::KVCache* cache,
                                     std::optional<std::int64_t> checkpointAfter,
                                     const Qwen35AttentionRotation* rotation) const {
  const Array h = runNorm(*this, "input_layernorm", x);
  Array r;
  if (isLinear_) {
    Qwen35GatedDeltaNet& mixer = *linearAttention();
    // A null cache or one of another kind gives null here. The layer then starts from empty states
    // and drops the new ones.
    auto* states = dynamic_cast<LMCommon::MambaCache*>(cache);
    const std::int64_t B = h.dim(0), L = h.dim(1);
    // Slot 0 has no array before the first step, so the K - 1 earlier rows start as zeros in the
    // type of the normed input.
    const Array convState = states && states->slot(0).valid()
                                ? states->slot(0)
                                : arrays::zeros({B, mixer.convKernelSize() - 1, mixer.convDim()}, h.dtype());
    // Without a cache an empty array is passed on, where the convolution state is filled with
    // zeros instead.
    const Array recurrentState = states ? states->slot(1) : Array();
    auto result = mixer.step(h, convState, recurrentState, ssmMask, checkpointAfter);
    if (states) {
      states->setSlot(0, result.convState);
      states->setSlot(1, result.recurrentState);
      const std::int64_t before = states->offset();
      // step sets both checkpoint states together, and only when checkpointAfter holds a value, so
      // it can be dereferenced here.
      if (result.checkpointConvState && result.checkpointRecurrentState) {
        // The checkpoint stands after the first A tokens, so it records the
        // offset those tokens reach.
        states->setOffset(before + *checkpointAfter);
        states->saveSpeculativeCheckpoint(*result.checkpointConvState, *result.checkpointRecurrentState,
                                          *checkpointAfter);
      }
      states->advance(L);
      // The end offset is counted from `before`, because a checkpoint may have moved the offset in
      // between. From offset 10 with 4 tokens and a checkpoint after 2, the checkpoint records 12
      // and the cache ends at 14.
      states->setOffset(before + L);
    }
    r = result.output;
  } else {
    const auto& attention = static_cast<const Qwen35Attention&>(*child("self_attn"));
    const Qwen35Attention::Projected p = attention.projections(h);
    // Queries and keys are rotated before attentionWithCacheUpdate adds the new tokens, so their
    // positions follow from what the cache held before this call. A rotation passed by the caller
    // replaces the layer's own and is given no cache.
    const Array queries =
        rotation ? rotation->rotate(p.queries) : LMCommon::applyRotaryPosition(attention.rope(), p.queries, cache);
    const Array keys =
        rotation ? rotation->rotate(p.keys) : LMCommon::applyRotaryPosition(attention.rope(), p.keys, cache);
    const Array a =
        LMCommon::attentionWithCacheUpdate(queries, keys, p.values, cache, attention.scale(), attentionMask);
    r = attention.output(a, p.gate);
  }
  // The raw input is added back, not its normed form.
  const Array x1 = arrays::add(x, r);
  return arrays::add(x1, feedForward(runNorm(*this, "post_attention_layernorm", x1)));
}

// MARK: - Inner model

Qwen35TextModelInner::Qwen35TextModelInner(const Qwen35TextConfiguration& c) : faIdx_(c.fullAttentionInterval - 1) {
  setChild("embed_tokens", std::make_shared<arrays::nn::Embedding>(c.vocabularySize, c.hiddenSize));
  std::vector<std::shared_ptr<Module>> layers;
  // The layer index decides inside the constructor whether the layer is recurrent or uses
  // attention.
  for (std::int64_t i = 0; i < c.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen35DecoderLayer>(c, i));
  setChildren("layers", std::move(layers));
  setChild("norm", std::make_shared<RMSNorm>(c.hiddenSize, c.rmsNormEps));
}

Array Qwen35TextModelInner::norm(const Array& h) const { return runNorm(*this, "norm", h); }

Array Qwen35TextModelInner::embeddingAsLinear(const Array& h) const {
  return applyEmbeddingAsLinear(*this, "embed_tokens", h);
}

Array Qwen35TextModelInner::embed(const Array& ids) const { return applyEmbedding(*this, "embed_tokens", ids); }

Array Qwen35TextModelInner::operator()(const Array& ids, LMCommon::LanguageModel::Caches* cache, bool applyFinalNorm,
                                       std::optional<std::int64_t> checkpointAfter) const {
  return run(embed(ids), cache, applyFinalNorm, checkpointAfter, nullptr);
}

// Starts from embeddings instead of ids, so a caller can supply rows of its own together with a
// matching rotation. The caches are updated in place as the layers run.
Array Qwen35TextModelInner::run(Array h, LMCommon::LanguageModel::Caches* cache, bool applyFinalNorm,
                                std::optional<std::int64_t> checkpointAfter,
                                const Qwen35AttentionRotation* rotation) const {
  const auto& layers = children("layers");
  // Extra caches are tolerated, but a short list would leave the last layers without state.
  // Passing no list is allowed and runs without stored state.
  if (cache && cache->size() < layers.size())
    throw std::invalid_argument("Qwen35TextModel: the cache list holds " + std::to_string(cache->size()) +
                                " caches for " + std::to_string(layers.size()) + " layers");
  auto cacheAt = [&](std::size_t i) -> LMCommon::KVCache* {
    return cache && i < cache->size() ? (*cache)[i].get() : nullptr;
  };
  // One mask serves all attention layers and is derived from the cache of the first, so their
  // caches must stand at the same offset. With a full-attention interval of 4 that is the cache at
  // index 3.
  const LMCommon::AttentionMaskMode attentionMask = LMCommon::createAttentionMask(
      h, faIdx_ >= 0 ? cacheAt(static_cast<std::size_t>(faIdx_)) : nullptr, std::nullopt, false);
  std::optional<Array> ssmMask;
  // The mask for the recurrent layers comes from the cache of layer 0. If that is absent or of
  // another kind, they run without a mask.
  if (const auto* states = dynamic_cast<const LMCommon::MambaCache*>(cacheAt(0))) ssmMask = states->makeMask(h.dim(1));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const auto& layer = static_cast<const Qwen35DecoderLayer&>(*layers[i]);
    h = layer.isLinear() ? layer(h, LMCommon::AttentionMaskMode::none(), ssmMask, cacheAt(i), checkpointAfter)
                         : layer(h, attentionMask, std::nullopt, cacheAt(i), checkpointAfter, rotation);
  }
  return applyFinalNorm ? norm(h) : h;
}

// MARK: - Text model

Qwen35TextModel::Qwen35TextModel(const Qwen35TextConfiguration& configuration)
    : configuration_((configuration.validate(), configuration)),
      kvHeads_(static_cast<std::size_t>(configuration.hiddenLayers), configuration.kvHeads) {
  // The configuration was validated while configuration_ was being initialised, so the sizes are
  // checked before the children are built from them.
  setChild("model", std::make_shared<Qwen35TextModelInner>(configuration_));
  // With tied embeddings there is no "lm_head" child, and head must take the embedding path.
  if (!configuration_.tieWordEmbeddings)
    setChild("lm_head",
             std::make_shared<arrays::nn::Linear>(configuration_.hiddenSize, configuration_.vocabularySize, false));
}

const Qwen35TextModelInner& Qwen35TextModel::inner() const {
  return static_cast<const Qwen35TextModelInner&>(*child("model"));
}

// The pointers are borrowed from the layers and stay valid as long as the layers keep their
// mixers.
std::vector<Qwen35GatedDeltaNet*> Qwen35TextModel::linearLayers() const {
  std::vector<Qwen35GatedDeltaNet*> out;
  for (const auto& layer : inner().children("layers"))
    if (auto* mixer = static_cast<const Qwen35DecoderLayer&>(*layer).linearAttention()) out.push_back(mixer);
  return out;
}

Array Qwen35TextModel::head(const Array& h) const {
  if (configuration_.tieWordEmbeddings) return inner().embeddingAsLinear(h);
  return applyLinear(*this, "lm_head", h);
}

Array Qwen35TextModel::callAsFunction(const Array& inputs, Caches* cache) {
  // A plain list of tokens is treated as a batch of one: [L] becomes [1, L].
  const Array tokens = inputs.ndim() == 1 ? arrays::expandDims(inputs, 0) : inputs;
  return head(inner()(tokens, cache, true, std::nullopt));
}

LMCommon::LMOutput Qwen35TextModel::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                                   const std::optional<LMCommon::LMOutput::State>& state) {
  // Without the flag the plain call is used, and the output carries no state back.
  if (!state || !state->get(LMCommon::mtpEmitFlagKey).value_or(false))
    return LMCommon::LMOutput(callAsFunction(input.tokens, cache));
  const Array tokens = input.tokens.ndim() == 1 ? arrays::expandDims(input.tokens, 0) : input.tokens;
  const std::optional<std::int64_t> checkpointAfter = state->get(LMCommon::mtpCacheCheckpointIndexKey);
  // The final norm is applied here instead of in the inner run; the normed states are stored in
  // the output state and also feed the head.
  const Array normed = inner().norm(inner()(tokens, cache, false, checkpointAfter));
  // Starting from a copy carries the caller's other entries over, the emit flag among them.
  LMCommon::LMOutput::State out = *state;
  out.set(LMCommon::mtpLastHiddenStatesKey, std::optional<Array>(normed));
  const std::int64_t fa = inner().firstFullAttentionLayer();
  // Stays null without a cache list, or when the list does not reach the first attention layer.
  LMCommon::KVCache* attentionCache = cache && fa >= 0 && static_cast<std::size_t>(fa) < cache->size()
                                          ? (*cache)[static_cast<std::size_t>(fa)].get()
                                          : nullptr;
  LMCommon::SharedKV shared;
  if (attentionCache) {
    const std::vector<Array> kv = attentionCache->state();
    // The pair is added only when the cache exposes exactly two arrays. Otherwise the map stays
    // empty, but it is still stored below.
    if (kv.size() == 2) shared.emplace("full_attention", std::make_pair(kv[0], kv[1]));
    out.set(LMCommon::mtpSharedKVOffsetsKey,
            std::optional<LMCommon::MTPLayerKindCounts>({{"full_attention", attentionCache->offset()}}));
  }
  out.set(LMCommon::mtpSharedKVStatesKey, std::optional<LMCommon::SharedKV>(std::move(shared)));
  out.set(LMCommon::mtpSharedKVSourceIndicesKey,
          std::optional<LMCommon::MTPLayerKindCounts>({{"full_attention", configuration_.fullAttentionInterval - 1}}));
  return LMCommon::LMOutput(head(normed), std::move(out));
}

// The order must match the layers, as each layer looks at its own position and a recurrent one
// recognises its cache by type.
LMCommon::LanguageModel::Caches hybridLayerCaches(const Qwen35TextConfiguration& layers,
                                                  const LMCommon::GenerateParameters* parameters) {
  LMCommon::LanguageModel::Caches caches;
  for (std::int64_t i = 0; i < layers.hiddenLayers; ++i) {
    if (layers.isFullAttentionLayer(i))
      caches.push_back(LMCommon::makeAttentionKVCache(parameters));
    else
      caches.push_back(std::make_shared<LMCommon::MambaCache>());
  }
  return caches;
}

LMCommon::LanguageModel::Caches Qwen35TextModel::newCache(const LMCommon::GenerateParameters* parameters) {
  return hybridLayerCaches(configuration_, parameters);
}

void Qwen35TextModel::prepare() {
  // The result is ignored on purpose: a mixer that could not be fused keeps working with its
  // separate projections.
  for (Qwen35GatedDeltaNet* mixer : linearLayers()) mixer->prepareFusedInputProjection();
}

LMCommon::WeightMap Qwen35TextModel::sanitize(LMCommon::WeightMap weights) const {
  // In the layout used here the last axis of a convolution weight is 1, so another size there
  // marks weights that have not been converted.
  auto isUnconvertedConv = [](const std::string& key, const Array& value) {
    return key.find("conv1d.weight") != std::string::npos && value.ndim() >= 1 && value.dim(-1) != 1;
  };
  bool unconverted = false;
  // This is settled for the whole map before anything is changed, because the conversion removes
  // the sign it looks for. Weights that are already converted therefore do not get their norms
  // shifted a second time.
  for (const auto& [key, value] : weights) unconverted = unconverted || isUnconvertedConv(key, value);
  // erase returns the next position, so the loop advances by itself only when it keeps an entry.
  for (auto it = weights.begin(); it != weights.end();)
    it = it->first.find("mtp.") != std::string::npos ? weights.erase(it) : std::next(it);
  weights = LMCommon::filterLMHeadWeights(std::move(weights), configuration_.tieWordEmbeddings);
  convertPublishedHybridWeights(weights, unconverted);
  return weights;
}

// Changes the map in place. The convolution layout is corrected wherever it differs, while the
// norms are shifted only at the caller's word, since their shape does not show whether it is
// needed.
void convertPublishedHybridWeights(LMCommon::WeightMap& weights, bool shiftNorms) {
  // The match is by ending, so prefixes such as "language_model." make no difference. The gated
  // norm inside the recurrent mixer ends in "linear_attn.norm.weight", matches none of these and
  // stays as it is.
  static const char* const shifted[] = {".input_layernorm.weight", ".post_attention_layernorm.weight",
                                        "model.norm.weight", ".q_norm.weight", ".k_norm.weight"};
  for (auto& [key, value] : weights) {
    // Swapping the last two axes turns a shape such as [8192, 1, 4] into [8192, 4, 1].
    if (key.find("conv1d.weight") != std::string::npos && value.ndim() == 3 && value.dim(-1) != 1)
      value = arrays::swapaxes(value, 1, 2);
    if (!shiftNorms || value.ndim() != 1) continue;
    for (const char* suffix : shifted)
      if (key.ends_with(suffix)) {
        // These norms arrive as a difference from 1, so a stored 0 becomes a scale of 1.
        value = arrays::add(value, Array(1.0f));
        break;
      }
  }
}

std::vector<std::shared_ptr<Module>> Qwen35TextModel::loraLayers() const { return inner().children("layers"); }

std::optional<LMCommon::ToolCallFormat> Qwen35TextModel::toolCallFormat() const {
  return LMCommon::ToolCallFormat::qwen35;
}

std::optional<LMCommon::ReasoningConfig> Qwen35TextModel::reasoningConfig() const {
  return LMCommon::QwenReasoningProtocol::tagged();
}

// MARK: - Vision-language folders

Qwen35Model::Qwen35Model(const Qwen35Configuration& configuration) : configuration_(configuration) {
  // The child's name is the prefix that normalizeKeys gives to the weights.
  setChild("language_model", std::make_shared<Qwen35TextModel>(configuration_.textConfig));
}

Qwen35TextModel& Qwen35Model::languageModel() const { return static_cast<Qwen35TextModel&>(*child("language_model")); }

Array Qwen35Model::callAsFunction(const Array& inputs, Caches* cache) {
  return languageModel().callAsFunction(inputs, cache);
}

LMCommon::LMOutput Qwen35Model::callAsFunction(const LMCommon::LMInput::Text& input, Caches* cache,
                                               const std::optional<LMCommon::LMOutput::State>& state) {
  return languageModel().callAsFunction(input, cache, state);
}

LMCommon::LanguageModel::Caches Qwen35Model::newCache(const LMCommon::GenerateParameters* parameters) {
  return languageModel().newCache(parameters);
}

void Qwen35Model::prepare() { languageModel().prepare(); }

std::vector<std::shared_ptr<Module>> Qwen35Model::loraLayers() const { return languageModel().loraLayers(); }
std::optional<LMCommon::ToolCallFormat> Qwen35Model::toolCallFormat() const { return languageModel().toolCallFormat(); }
std::optional<LMCommon::ReasoningConfig> Qwen35Model::reasoningConfig() const {
  return languageModel().reasoningConfig();
}

// Brings the keys under "language_model." and leaves out the vision weights, for which this model
// has no modules. The map is taken by value because its arrays are moved into the result.
LMCommon::WeightMap Qwen35Model::normalizeKeys(LMCommon::WeightMap weights) {
  static const std::string nested = "model.language_model", moved = "language_model.model";
  LMCommon::WeightMap out;
  for (auto& [key, value] : weights) {
    if (startsWith(key, "vision_tower") || startsWith(key, "model.visual")) continue;
    std::string name = key;
    if (startsWith(name, nested)) {
      // The search resumes behind the inserted text, so a replacement is not scanned again.
      // "model.language_model.layers.0.x" becomes "language_model.model.layers.0.x".
      for (std::size_t at = name.find(nested); at != std::string::npos; at = name.find(nested, at + moved.size()))
        name.replace(at, nested.size(), moved);
    } else if (!startsWith(name, "language_model.")) {
      // A key without either prefix is put under the wrapper, so "lm_head.weight" becomes
      // "language_model.lm_head.weight".
      name = "language_model." + name;
    }
    // If two keys end up with the same name, the later one in map order wins.
    out[name] = std::move(value);
  }
  return out;
}

LMCommon::WeightMap Qwen35Model::sanitize(LMCommon::WeightMap weights) const {
  return languageModel().sanitize(normalizeKeys(std::move(weights)));
}

// Splits the fused expert weights into the names used by the "switch_mlp" child. The keys are
// normalised first because the lookups below use the moved prefix.
LMCommon::WeightMap Qwen35MoEModel::sanitize(LMCommon::WeightMap weights) const {
  weights = normalizeKeys(std::move(weights));
  for (std::int64_t i = 0; i < configuration().textConfig.hiddenLayers; ++i) {
    const std::string prefix = "language_model.model.layers." + std::to_string(i) + ".mlp";
    auto fused = weights.find(prefix + ".experts.gate_up_proj");
    // A layer without the fused weight is left as it is, including its down projection.
    if (fused == weights.end()) continue;
    // The array is copied out before the erase, which invalidates the iterator.
    const Array gateUp = fused->second;
    weights.erase(fused);
    // The gate half comes first along the second-to-last axis, counted from the end so that a
    // leading expert axis does not matter. Of 1024 rows, 0 to 511 go to the gate and 512 to 1023
    // to the up projection.
    const std::int64_t rows = gateUp.dim(-2), half = rows / 2;
    weights[prefix + ".switch_mlp.gate_proj.weight"] = arrays::sliceAxis(gateUp, -2, 0, half);
    weights[prefix + ".switch_mlp.up_proj.weight"] = arrays::sliceAxis(gateUp, -2, half, rows);
    if (auto down = weights.find(prefix + ".experts.down_proj"); down != weights.end()) {
      weights[prefix + ".switch_mlp.down_proj.weight"] = down->second;
      weights.erase(down);
    }
  }
  // Goes straight to the text model's sanitize, since the keys are already normalised.
  return languageModel().sanitize(std::move(weights));
}

}  // namespace LMText
