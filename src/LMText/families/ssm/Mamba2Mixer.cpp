/*
 * Runs one Mamba2 mixing pass over a batch of rows, continuing from a layer cache when one is
 * given. The constructor checks the layout and creates the parameters; the call slices a single
 * input projection into gate, convolution input and step sizes, convolves over cached plus new
 * inputs, hands the pieces to ssmUpdate and gates the result with z. Mamba2RMSNormGated does the
 * gating unless the layout asks for no norm. The cache slots are replaced only after the
 * state-space step, once history and old state have been read.
 */
#include <LMText/families/ssm/Mamba2Mixer.hpp>

#include <LMText/decoders/DenseDecoder.hpp>

#include <LMCommon/speculative/MTPStateKeys.hpp>

#include <arrays/Arrays.hpp>
#include <arrays/InitialValues.hpp>

#include <stdexcept>
#include <string>

namespace LMText {

using arrays::Array;
using arrays::Dtype;

std::optional<std::int64_t> speculativeCheckpointIndex(const std::optional<LMCommon::LMOutput::State>& state) {
  if (!state) return std::nullopt;
  return state->get(LMCommon::mtpCacheCheckpointIndexKey);
}

Mamba2RMSNormGated::Mamba2RMSNormGated(std::int64_t dimensions, float eps, std::int64_t groups)
    : eps_(eps), groups_(groups) {
  setParameter("weight", arrays::nn::initialOnes({dimensions}));
}

Array Mamba2RMSNormGated::operator()(const Array& y, const Array& z, bool normBeforeGate) const {
  const Array& weight = parameter("weight");
  if (normBeforeGate) return arrays::multiply(arrays::fast::rmsNorm(y, weight, eps_), arrays::silu(z));
  const Array gated = arrays::multiply(y, arrays::silu(z));
  if (groups_ <= 1) return arrays::fast::rmsNorm(gated, weight, eps_);
  // Each group of consecutive channels under a unit weight, then the weight.
  const arrays::Shape shape = gated.shape();
  // With 8 channels and 2 groups, [b, l, 8] becomes [b, l, 2, 4], so the RMS is taken over 4
  // channels at a time. The learned weight spans all 8 and is therefore applied after the reshape
  // back.
  const std::int64_t width = shape.back() / groups_;
  arrays::Shape grouped(shape.begin(), shape.end() - 1);
  grouped.push_back(groups_);
  grouped.push_back(width);
  const Array normed =
      arrays::fast::rmsNorm(arrays::reshape(gated, grouped), arrays::ones({width}, gated.dtype()), eps_);
  return arrays::multiply(arrays::reshape(normed, shape), weight);
}

Mamba2Mixer::Mamba2Mixer(const Mamba2MixerLayout& layout) : layout_(layout) {
  const Mamba2MixerLayout& m = layout_;
  auto refuse = [](const std::string& what) { throw std::invalid_argument("Mamba2Mixer: " + what); };
  if (m.hiddenSize <= 0 || m.heads <= 0 || m.headDim <= 0 || m.stateSize <= 0 || m.convKernel <= 0)
    refuse("the hidden size, heads, head dimension, state size and kernel must be positive");
  if (m.groups < 1) refuse("the group count must be at least 1");
  if (m.heads % m.groups != 0) refuse("the heads must be a multiple of the groups");
  // The call reshapes x to [b, l, heads, headDim] and y back to the inner width, so the sizes have
  // to agree exactly, e.g. 8 × 16 = 128.
  if (m.intermediateSize != m.heads * m.headDim) refuse("the inner width must be heads × head dimension");
  if (m.chunkLength < 1) refuse("the chunk length must be positive");
  if (m.normGroups < 1 || m.intermediateSize % m.normGroups != 0) refuse("the norm groups must divide the inner width");
  const std::int64_t W = m.convDim(), h = m.heads;
  auto conv = std::make_shared<arrays::nn::Module>();
  // Depthwise: each of the W channels has its own filter over one input channel, hence the last
  // axis of 1 and the W groups passed to conv1d.
  conv->setParameter("weight", arrays::nn::initialZeros({W, m.convKernel, 1}));
  if (m.convBias) conv->setParameter("bias", arrays::nn::initialZeros({W}));
  setChild("conv1d", conv);
  setChild("in_proj", std::make_shared<arrays::nn::Linear>(m.hiddenSize, m.projectionWidth(), m.inProjBias));
  setChild("out_proj", std::make_shared<arrays::nn::Linear>(m.intermediateSize, m.hiddenSize, m.outProjBias));
  setParameter("dt_bias", arrays::nn::initialOnes({h}));
  setParameter("A_log", arrays::nn::initialValue({h}, Dtype::Float32, [h] {
                 // The end of the range is exclusive, so h + 1 yields h values: for h = 4 the logs
                 // of 1, 2, 3 and 4.
                 return arrays::log(arrays::arange(1.0, static_cast<double>(h) + 1.0, 1.0, Dtype::Float32));
               }));
  setParameter("D", arrays::nn::initialOnes({h}));
  if (m.gateNorm != Mamba2GateNorm::none)
    setChild("norm", std::make_shared<Mamba2RMSNormGated>(m.intermediateSize, m.normEps, m.normGroups));
}

Array Mamba2Mixer::operator()(const Array& u, const std::optional<Array>& mask, LMCommon::MambaCache* cache,
                              std::optional<std::int64_t> checkpointAfter) const {
  const Mamba2MixerLayout& m = layout_;
  const std::int64_t b = u.dim(0), l = u.dim(1), I = m.intermediateSize, W = m.convDim(), K = m.convKernel;
  const std::int64_t GN = m.groups * m.stateSize;
  const Array projected = applyLinear(*this, "in_proj", u);
  // The slices follow the order z, xBC, dt. With I = 128, one group, state size 16 and 8 heads, W
  // is 160 and the slices end at 128, 288 and 296.
  const Array z = arrays::sliceAxis(projected, -1, 0, I);
  Array xBC = arrays::sliceAxis(projected, -1, I, I + W);
  const Array dt = arrays::sliceAxis(projected, -1, I + W, I + W + m.heads);
  // Zeroed before the concatenation, so padded positions add nothing to later convolution windows
  // or to the stored history.
  if (mask)
    xBC =
        arrays::where(arrays::expandDims(arrays::astype(*mask, Dtype::Bool), -1), xBC, Array::scalar(0.0, xBC.dtype()));

  // The convolution over the kept history and the new inputs.
  const Array previous = cache && cache->slot(0).valid() ? cache->slot(0) : arrays::zeros({b, K - 1, W}, xBC.dtype());
  // Putting K − 1 earlier rows in front lets an unpadded convolution give exactly l outputs, each
  // seeing only its own and earlier inputs: K = 4 and l = 5 make 8 rows and 5 outputs.
  const Array padded = arrays::concatenate({previous, xBC}, 1);
  const std::int64_t rows = K - 1 + l;
  const std::optional<Array> lengths =
      m.useCacheLengths && cache && cache->lengths() ? cache->lengths() : std::optional<Array>();
  // Input t sits at row K − 1 + t of padded, so the K − 1 rows from start are the inputs just
  // before position start; start = l gives the history for the next call.
  auto history = [&](std::int64_t start) {
    return arrays::contiguous(arrays::sliceAxis(padded, 1, start, start + K - 1));
  };
  Array nextHistory;
  if (lengths) {
    // Each row keeps the K − 1 inputs before its own end.
    const Array start = arrays::clip(arrays::astype(*lengths, Dtype::Int32), Array::scalar(0, Dtype::Int32),
                                     Array::scalar(static_cast<double>(rows - (K - 1)), Dtype::Int32));
    // For K = 4 and l = 5, a row of length 3 takes padded rows 3 to 5, which are its inputs 0 to
    // 2. A length above l is clipped to l.
    const Array idx = arrays::add(arrays::expandDims(start, -1), arrays::expandDims(arrays::arange(K - 1), 0));
    nextHistory = arrays::contiguous(arrays::takeAlongAxis(padded, arrays::expandDims(idx, -1), 1));
  } else {
    nextHistory = history(rows - (K - 1));
  }
  const auto& conv = *child("conv1d");
  Array convolved = arrays::conv1d(padded, conv.parameter("weight"), 1, 0, 1, static_cast<int>(W));
  if (conv.hasParameter("bias")) convolved = arrays::add(convolved, conv.parameter("bias"));
  convolved = arrays::silu(convolved);

  const Array x = arrays::reshape(arrays::sliceAxis(convolved, -1, 0, I), {b, l, m.heads, m.headDim});
  const Array B = arrays::reshape(arrays::sliceAxis(convolved, -1, I, I + GN), {b, l, m.groups, m.stateSize});
  const Array C = arrays::reshape(arrays::sliceAxis(convolved, -1, I + GN, I + 2 * GN), {b, l, m.groups, m.stateSize});

  SSMInputs in;
  in.aLog = parameter("A_log");
  in.D = parameter("D");
  in.dtBias = parameter("dt_bias");
  in.timeStepLimit = m.timeStepLimit;
  in.step = m.chunkLength;
  in.lengths = lengths;
  if (cache && cache->slot(1).valid()) in.state = cache->slot(1);
  auto run = [&](std::int64_t from, std::int64_t to, const std::optional<Array>& state) {
    SSMInputs part = in;
    auto cut = [&](const Array& a) { return from == 0 && to == l ? a : arrays::sliceAxis(a, 1, from, to); };
    part.x = cut(x);
    part.B = cut(B);
    part.C = cut(C);
    part.dt = cut(dt);
    part.mask = mask ? std::optional<Array>(cut(*mask)) : std::nullopt;
    part.state = state;
    // Lengths count from the start of the call, so a part that begins later needs them relative to
    // its own first position.
    if (lengths && from > 0)
      part.lengths = arrays::subtract(*lengths, Array::scalar(static_cast<double>(from), lengths->dtype()));
    return ssmUpdate(part);
  };
  // Both parts must be non-empty: an index of 0, or one at or past l, falls back to the single
  // pass.
  const bool checkpoint = cache && checkpointAfter && *checkpointAfter > 0 && *checkpointAfter < l;
  Array y, state;
  if (checkpoint) {
    const std::int64_t a = *checkpointAfter;
    const SSMResult first = run(0, a, in.state);
    // The second part resumes from the state the first one left. The convolution has already run
    // over the whole input, so only the state-space step is split.
    const SSMResult second = run(a, l, first.state);
    y = arrays::concatenate({first.y, second.y}, 1);
    state = second.state;
    const std::int64_t before = cache->offset();
    // The checkpoint stands after the first a positions and records the
    // offset they reach.
    cache->setOffset(before + a);
    cache->saveSpeculativeCheckpoint(history(a), first.state, a);
    // Put back because the shared cache update below adds the full l for both branches; otherwise
    // a would be counted twice.
    cache->setOffset(before);
  } else {
    const SSMResult all = run(0, l, in.state);
    y = all.y;
    state = all.state;
  }
  if (cache) {
    cache->setSlot(0, nextHistory);
    cache->setSlot(1, state);
    cache->advance(l);
    cache->setOffset(cache->offset() + l);
  }
  y = arrays::reshape(y, {b, l, I});

  Array gated;
  if (m.gateNorm == Mamba2GateNorm::none)
    gated = arrays::multiply(y, arrays::silu(z));
  else
    gated = static_cast<const Mamba2RMSNormGated&>(*child("norm"))(y, z, m.gateNorm == Mamba2GateNorm::normThenGate);
  return applyLinear(*this, "out_proj", gated);
}

}  // namespace LMText
