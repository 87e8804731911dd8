// The quantisation step of a model conversion: the decision for every leaf
// layer, the replacement of each layer that can be quantised by its
// quantised form with the parameters actually applied, the record of layers
// that differ from the recorded default (for config.json), and the 4-bit
// block scheme q4Zero in the affine layout.
#pragma once

#include <LMCommon/conversion/ModelConversionOptions.hpp>

#include <arrays/Array.hpp>
#include <arrays/Module.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace LMCommon {

struct ModelConversionLayerDecision {
  std::string path;
  arrays::nn::Module* layer = nullptr;
  ModelConversionQuantizationDecision decision;
};

struct ModelConversionQuantizationResult {
  // Bits and group size always present, calibration standard.
  ModelConversionQuantization defaultQuantization;
  // Every skipped layer and every layer quantised otherwise than the default.
  std::map<std::string, ModelConversionQuantizationDecision> layerQuantization;
};

// Throws incompatibleCalibration for a q4Zero quantisation with bits other
// than 4, group size other than 32 or a mode other than affine.
void validateCalibration(const ModelConversionQuantization& quantization);
// Throws invalidGroupSize for a group size of 0 or less.
void validateGroupSize(const ModelConversionQuantization& quantization);

// The model's leaf layers, named children in ascending order of their names
// at every level and list items by index (the order of the saved
// parameters).
std::vector<std::pair<std::string, arrays::nn::Module*>> sortedLeafModules(arrays::nn::Module& model);

// One decision per leaf layer in that order: the predicate's (called once for
// each leaf) or quantise without payload. Throws for a decision whose payload
// breaks the q4Zero rule or has a group size of 0 or less.
std::vector<ModelConversionLayerDecision> collectQuantizationDecisions(arrays::nn::Module& model,
                                                                       const ModelConversionOptions& options);

// Quantises the model in place by the decisions (taken from this model) and
// drops its compiled traces. Never fails for a layer that cannot be
// quantised: it stays as it is.
ModelConversionQuantizationResult quantizeModelForConversion(
    arrays::nn::Module& model, const ModelConversionOptions& options,
    const std::vector<ModelConversionLayerDecision>& decisions);

// The quantised replacement of one layer with the parameters applied, or
// none (already quantised, no quantised form, or a q4Zero linear layer whose
// input size is not a multiple of 32).
std::optional<std::pair<std::shared_ptr<arrays::nn::Module>, AppliedQuantization>> quantizeLayerForConversion(
    const arrays::nn::Module& layer, const ModelConversionQuantization& quantization);

// Whether the layer is a quantised layer already.
bool isQuantizedLayer(const arrays::nn::Module& layer);

// Q4_0 blocks of 32: d = m / -8 for the element m of largest magnitude,
// q = clip(floor(x / d + 8.5), 0, 15), packed eight to a uint32 word from the
// least significant bits; scales d and biases -8 d in w's dtype, so that
// scale × q + bias = d × (q - 8). w is [rows, cols] with cols a multiple of
// 32. Returns (packed, scales, biases).
std::tuple<arrays::Array, arrays::Array, arrays::Array> q4ZeroQuantize(const arrays::Array& w);

// Bits and group size read back from the shapes: I the weight's last
// dimension, S the scales', P the packed words'; bits = P × 32 / I and group
// size I / S when I and S are positive, I >= S and bits > 0.
std::optional<AppliedQuantization> inferredQuantizationParameters(const arrays::Array& weight,
                                                                  const arrays::Array& quantizedWeight,
                                                                  const arrays::Array& scales,
                                                                  arrays::QuantizationMode mode);

}  // namespace LMCommon
