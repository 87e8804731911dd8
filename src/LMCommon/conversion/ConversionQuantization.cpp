/*
 * Turns the layers of a model into quantised ones and reports which settings each ended up with.
 * The leaf modules are first sorted by path and each gets a decision, whose own settings are
 * validated before any layer changes. Each chosen layer is then built as a new quantised module,
 * and the settings are read back from the array shapes where possible. Replacements go into the
 * model only after the whole list has been processed. The result holds one default plus an entry
 * for each layer that was skipped by decision or differs from that default.
 */
#include <LMCommon/conversion/ConversionQuantization.hpp>

#include <LMCommon/layers/SwitchLinear.hpp>
#include <LMCommon/models/CompiledTrace.hpp>

#include <arrays/Elementwise.hpp>
#include <arrays/Quantized.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>

namespace LMCommon {

using arrays::Array;
using arrays::Dtype;
using Mode = arrays::QuantizationMode;
using arrays::nn::Module;

// q4Zero exists only as 4 bits, groups of 32, affine. Unset bits or group size are accepted; an
// explicit different value throws.
void validateCalibration(const ModelConversionQuantization& q) {
  if (q.calibration != ModelConversionQuantizationCalibration::q4Zero) return;
  if ((q.bits && *q.bits != 4) || (q.groupSize && *q.groupSize != 32) || q.mode != Mode::affine)
    throw ModelConversionError::incompatibleCalibration(q.calibration, q);
}

void validateGroupSize(const ModelConversionQuantization& q) {
  if (q.groupSize && *q.groupSize <= 0) throw ModelConversionError::invalidGroupSize(*q.groupSize);
}

namespace {

std::vector<std::string> pathPieces(const std::string& path) {
  std::vector<std::string> pieces;
  std::stringstream stream(path);
  for (std::string piece; std::getline(stream, piece, '.');) pieces.push_back(piece);
  return pieces;
}

// The empty check is needed because all_of is true for an empty range.
bool isIndex(const std::string& piece) {
  return !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names in ascending order, list items (numbers) in index order.
bool pathBefore(const std::string& a, const std::string& b) {
  const auto pa = pathPieces(a), pb = pathPieces(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (pa[i] == pb[i]) continue;
    // Numbers of different length are ordered by length, so "layers.2" comes before "layers.10",
    // which plain text order would reverse. This relies on indices without leading zeros.
    if (isIndex(pa[i]) && isIndex(pb[i]) && pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size();
    return pa[i] < pb[i];
  }
  // All shared pieces are equal here, so a parent path comes before the longer paths below it.
  return pa.size() < pb.size();
}

}  // namespace

std::vector<std::pair<std::string, Module*>> sortedLeafModules(Module& model) {
  auto leaves = model.leafModules();
  std::stable_sort(leaves.begin(), leaves.end(),
                   [](const auto& a, const auto& b) { return pathBefore(a.first, b.first); });
  return leaves;
}

// The predicate is called once per leaf, in path order; without one, every layer gets the default
// decision. The result stores raw pointers to the model's layers, so it must be used while those
// layers are still in place.
std::vector<ModelConversionLayerDecision> collectQuantizationDecisions(Module& model,
                                                                       const ModelConversionOptions& options) {
  std::vector<ModelConversionLayerDecision> decisions;
  for (auto& [path, layer] : sortedLeafModules(model)) {
    ModelConversionQuantizationDecision decision = options.quantizationPredicate
                                                       ? options.quantizationPredicate(path, *layer)
                                                       : ModelConversionQuantizationDecision::quantize();
    // Only settings carried by the decision itself are checked; a skip or a default decision has
    // no payload.
    if (const ModelConversionQuantization* q = decision.payload()) {
      validateCalibration(*q);
      validateGroupSize(*q);
    }
    decisions.push_back({path, layer, std::move(decision)});
  }
  return decisions;
}

// The casts cover the known quantised classes; the test on the type name, which matches only at
// its start, covers others that follow the naming.
bool isQuantizedLayer(const Module& layer) {
  if (dynamic_cast<const arrays::nn::QuantizedLinear*>(&layer) ||
      dynamic_cast<const arrays::nn::QuantizedEmbedding*>(&layer) || dynamic_cast<const QuantizedSwitchLinear*>(&layer))
    return true;
  return layer.typeName().rfind("Quantized", 0) == 0;
}

std::optional<AppliedQuantization> inferredQuantizationParameters(const Array& weight, const Array& quantizedWeight,
                                                                  const Array& scales, Mode mode) {
  if (weight.ndim() == 0 || quantizedWeight.ndim() == 0 || scales.ndim() == 0) return std::nullopt;
  const std::int64_t I = weight.shape().back(), S = scales.shape().back(), P = quantizedWeight.shape().back();
  // Avoids a division by zero below and a group size of 0, which I < S would give.
  if (I <= 0 || S <= 0 || I < S) return std::nullopt;
  // Packed words are 32 bits wide. A row of 4096 weights stored in 512 words gives 512 × 32 / 4096
  // = 4 bits, and 64 scales give groups of 4096 / 64 = 64.
  const std::int64_t bits = P * 32 / I;
  if (bits <= 0) return std::nullopt;
  return AppliedQuantization{static_cast<int>(bits), static_cast<int>(I / S), mode};
}

// Each block of 32 weights gets a scale chosen so that its largest element maps to code 0 and zero
// maps to code 8. With a largest element of -2 the scale is 0.25 and the bias -2: the weight 1
// becomes floor(4 + 8.5) = 12 and decodes to 12 × 0.25 - 2 = 1.
std::tuple<Array, Array, Array> q4ZeroQuantize(const Array& w) {
  if (w.ndim() != 2 || w.shape()[1] % 32 != 0)
    throw arrays::ArrayError("q4ZeroQuantize: expected [rows, cols] with cols a multiple of 32");
  const std::int64_t rows = w.shape()[0], cols = w.shape()[1];
  const std::vector<float> x = arrays::astype(w, Dtype::Float32).toVector<float>();
  std::vector<float> d(static_cast<std::size_t>(rows * cols / 32));
  // Starts at zero because the codes are combined with OR. Eight 4-bit codes fill a word, so a
  // block takes four words.
  std::vector<std::uint32_t> packed(static_cast<std::size_t>(rows * cols / 8), 0);
  for (std::size_t block = 0; block < d.size(); ++block) {
    const float* values = x.data() + block * 32;
    // The first element of largest magnitude, with its sign.
    std::size_t largest = 0;
    for (std::size_t j = 1; j < 32; ++j)
      if (std::abs(values[j]) > std::abs(values[largest])) largest = j;
    // The sign is kept, so a positive largest element gives a negative scale: for 2 it is -0.25,
    // and with the bias +2 code 0 decodes to 2.
    d[block] = values[largest] / -8.0f;
    // A block of zeros has scale 0; with an inverse of 0 every code is 8 and decodes to 0 without
    // a division by zero.
    const float inverse = d[block] == 0.0f ? 0.0f : 1.0f / d[block];
    for (std::size_t j = 0; j < 32; ++j) {
      // Adding 8.5 before floor shifts by 8 and rounds to nearest. The clamp matters for an
      // element opposite to the largest: 2 and -2 in one block put -2 at 16, which is held at 15
      // and decodes to -1.75.
      const float q = std::clamp(std::floor(values[j] * inverse + 8.5f), 0.0f, 15.0f);
      // The first element sits in the lowest bits: j = 10 goes to the block's second word, shifted
      // by 8.
      packed[block * 4 + j / 8] |= static_cast<std::uint32_t>(q) << (4 * (j % 8));
    }
  }
  Array scales = arrays::astype(Array(d, {rows, cols / 32}), w.dtype());
  // Taken from the scales after their conversion to the weight dtype, so code 8 still cancels the
  // bias and zero weights stay zero.
  Array biases = arrays::multiply(scales, arrays::astype(Array(-8.0f), w.dtype()));
  return {Array(packed, {rows, cols / 8}), scales, biases};
}

// Builds a new module and leaves the given one unchanged. Returns nothing for a layer that is
// already quantised, a q4Zero linear layer whose width is not a multiple of 32, or a type that
// offers no quantised form.
std::optional<std::pair<std::shared_ptr<Module>, AppliedQuantization>> quantizeLayerForConversion(
    const Module& layer, const ModelConversionQuantization& q) {
  if (isQuantizedLayer(layer)) return std::nullopt;
  const AppliedQuantization table = completedQuantization(q);
  if (const auto* linear = dynamic_cast<const arrays::nn::Linear*>(&layer)) {
    const Array& weight = linear->parameter("weight");
    const std::int64_t inputs = weight.shape()[1], outputs = weight.shape()[0];
    const bool bias = linear->hasParameter("bias");
    Array wq, scales, biases;
    AppliedQuantization applied;
    if (q.calibration == ModelConversionQuantizationCalibration::q4Zero) {
      if (inputs % 32 != 0) return std::nullopt;
      std::tie(wq, scales, biases) = q4ZeroQuantize(weight);
      applied = {4, 32, Mode::affine};
    } else {
      // The array layer's defaults for a mode are the fallback table's.
      std::tie(wq, scales, biases) = arrays::quantize(weight, table.groupSize, table.bits, q.mode);
      // The shapes of the packed arrays show what was really stored, so they win over the
      // requested table, which is used only if they give no usable answer.
      applied = inferredQuantizationParameters(weight, wq, scales, q.mode).value_or(table);
    }
    auto quantized = std::make_shared<arrays::nn::QuantizedLinear>(inputs, outputs, bias, applied.settings());
    quantized->setParameter("weight", wq);
    quantized->setParameter("scales", scales);
    // A quantisation without biases leaves the parameter unset.
    if (biases.valid()) quantized->setParameter("biases", biases);
    if (bias) quantized->setParameter("bias", linear->parameter("bias"));
    return std::make_pair(std::shared_ptr<Module>(quantized), applied);
  }
  // The calibration is not consulted for embeddings: they go through arrays::quantize with the
  // completed settings.
  if (const auto* embedding = dynamic_cast<const arrays::nn::Embedding*>(&layer)) {
    const Array& weight = embedding->parameter("weight");
    auto [wq, scales, biases] = arrays::quantize(weight, table.groupSize, table.bits, q.mode);
    auto quantized =
        std::make_shared<arrays::nn::QuantizedEmbedding>(weight.shape()[0], weight.shape()[1], table.settings());
    quantized->setParameter("weight", wq);
    quantized->setParameter("scales", scales);
    if (biases.valid()) quantized->setParameter("biases", biases);
    return std::make_pair(std::shared_ptr<Module>(quantized), table);
  }
  std::shared_ptr<Module> quantized = layer.toQuantized(table.settings());
  if (!quantized) return std::nullopt;
  return std::make_pair(std::move(quantized), table);
}

ModelConversionQuantizationResult quantizeModelForConversion(
    Module& model, const ModelConversionOptions& options, const std::vector<ModelConversionLayerDecision>& decisions) {
  ModelConversionQuantizationResult result;
  AppliedQuantization defaults = completedQuantization(options.quantization);
  // With bits or group size left open, the default is taken from what the layers really received.
  const bool learning = options.quantization.calibration == ModelConversionQuantizationCalibration::standard &&
                        (!options.quantization.bits || !options.quantization.groupSize);

  std::vector<std::pair<std::string, AppliedQuantization>> applied;
  std::vector<std::pair<std::string, std::shared_ptr<Module>>> replacements;
  for (const ModelConversionLayerDecision& item : decisions) {
    // A skip is written to the result, whereas layers passed over further down get no entry.
    if (item.decision.isSkip()) {
      result.layerQuantization[item.path] = ModelConversionQuantizationDecision::skip();
      continue;
    }
    const ModelConversionQuantization* payload = item.decision.payload();
    const ModelConversionQuantization& q = payload ? *payload : options.quantization;
    const Module& layer = *item.layer;
    if (isQuantizedLayer(layer)) continue;
    const bool plain =
        dynamic_cast<const arrays::nn::Linear*>(&layer) || dynamic_cast<const arrays::nn::Embedding*>(&layer);
    if (plain) {
      const std::int64_t group = completedQuantization(q).groupSize;
      // Each row must split into whole groups; a width of 100 with groups of 64 leaves the layer
      // as it is.
      if (group <= 0 || layer.parameter("weight").shape().back() % group != 0) continue;
    }
    auto replacement = quantizeLayerForConversion(layer, q);
    if (!replacement) continue;
    // Layers with settings of their own must not change the default that the other layers share.
    if (learning && !payload) defaults = replacement->second;
    applied.emplace_back(item.path, replacement->second);
    replacements.emplace_back(item.path, std::move(replacement->first));
  }

  // Every layer is compared with the final default: under learning the
  // default follows the last layer quantised by the default decision, and a
  // layer quantised earlier with other parameters must still be described
  // as it is, or the loader would read it with the wrong settings.
  for (const auto& [path, parameters] : applied)
    if (!(parameters == defaults))
      result.layerQuantization[path] = ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{
          parameters.bits, parameters.groupSize, parameters.mode, ModelConversionQuantizationCalibration::standard});

  // Done last because the decisions point at the old layers, and so that an exception while
  // quantising leaves the model unmodified.
  for (auto& [path, replacement] : replacements) model.replaceModule(path, std::move(replacement));
  // Follows the replacements, since a trace compiled earlier was made with the old layers.
  invalidateCompiledTraces(model);

  // The calibration is recorded as standard even after q4Zero: bits, group size and mode describe
  // the stored format.
  result.defaultQuantization = {defaults.bits, defaults.groupSize, defaults.mode,
                                ModelConversionQuantizationCalibration::standard};
  return result;
}

}  // namespace LMCommon
