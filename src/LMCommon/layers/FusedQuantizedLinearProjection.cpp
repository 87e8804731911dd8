/*
 * Joins quantised projections that read the same input into one layer, and swaps the originals for
 * row slices of the joined tensors. The fusing function checks that the sources match,
 * concatenates them along the row axis and cuts one view per source. The cache drives this as a
 * small state machine: it fuses, asks the owner to install the views, and publishes the fused
 * layer only once that has succeeded. If the install throws, the sources are installed again and
 * the cache stays ineligible until reset.
 */
#include <LMCommon/layers/FusedQuantizedLinearProjection.hpp>

#include <arrays/Layout.hpp>
#include <arrays/Transforms.hpp>

#include <cctype>
#include <cstdlib>
#include <typeinfo>

namespace LMCommon {

using arrays::Array;
using arrays::nn::Module;
using arrays::nn::QuantizedLinear;

namespace {

std::int64_t outputCount(const QuantizedLinear& l) { return l.parameter("weight").dim(0); }
// The second axis counts packed 32-bit words, so 128 words at 4 bits stand for 128 * 32 / 4 = 1024
// inputs.
std::int64_t inputCount(const QuantizedLinear& l) { return l.parameter("weight").dim(1) * 32 / l.settings().bits; }
bool hasBiases(const QuantizedLinear& l) { return l.hasParameter("biases"); }

std::string describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string preparationMessage(const std::exception_ptr& installation, const std::exception_ptr& rollback) {
  std::string text = "unable to install fused projection views (" + describe(installation) + "); ";
  if (rollback)
    text += "restoring the original projections also failed (" + describe(rollback) + ")";
  else
    text += "the original projections were restored";
  return text;
}

// An empty biases handle means the mode has none, and the parameter is then left unset so that
// hasBiases() answers false for the new layer too. The layer is frozen once its tensors are in
// place.
std::shared_ptr<QuantizedLinear> makeLayer(std::int64_t inputs, const Array& weight, const Array& scales,
                                           const Array& biases, const arrays::nn::QuantizationSettings& settings) {
  auto layer = std::make_shared<QuantizedLinear>(inputs, weight.dim(0), false, settings);
  layer->setParameter("weight", weight);
  layer->setParameter("scales", scales);
  if (biases.valid()) layer->setParameter("biases", biases);
  layer->freeze();
  return layer;
}

}  // namespace

bool fusedQuantizedProjectionSwitch(std::optional<std::string_view> value) {
  if (!value) return true;
  std::string_view v = *value;
  // The cast to unsigned char matters: the C character functions are undefined for negative values
  // other than EOF, which a plain char can hold.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  std::string lower;
  for (char c : v) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return !(lower == "0" || lower == "false" || lower == "off");
}

bool isFusedQuantizedProjectionEnabled() {
  // The static initialiser runs once, even with concurrent first callers, so changing the variable
  // later has no effect.
  static const bool enabled = [] {
    const char* value = std::getenv("MLX_QWEN_FOUR_GDN");
    return fusedQuantizedProjectionSwitch(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return enabled;
}

// Rows are joined along axis 0, so everything else must agree: quantisation settings, packed
// width, scale columns and dtypes. Row counts may differ between sources, but within one source
// the scales, and the biases if present, need one row per weight row.
bool FusedQuantizedLinearProjection::isCompatible(const QuantizedLinear& candidate, const QuantizedLinear& first,
                                                  bool firstHasBiases) {
  if (candidate.hasParameter("bias")) return false;
  const auto& s = candidate.settings();
  const auto& f = first.settings();
  if (s.bits != f.bits || s.groupSize != f.groupSize || s.mode != f.mode) return false;
  const Array& w = candidate.parameter("weight");
  const Array& fw = first.parameter("weight");
  if (w.ndim() != 2 || fw.ndim() != 2) return false;
  if (inputCount(candidate) != inputCount(first)) return false;
  const std::int64_t rows = outputCount(candidate);
  if (w.dim(0) != rows || w.dim(1) != fw.dim(1) || w.dtype() != fw.dtype()) return false;
  const Array& sc = candidate.parameter("scales");
  const Array& fsc = first.parameter("scales");
  if (sc.ndim() != 2 || fsc.ndim() != 2) return false;
  if (sc.dim(0) != rows || sc.dim(1) != fsc.dim(1) || sc.dtype() != fsc.dtype()) return false;
  // Biases must be present in all sources or in none, otherwise the joined biases would have fewer
  // rows than the weights.
  if (firstHasBiases != hasBiases(candidate)) return false;
  if (firstHasBiases) {
    const Array& b = candidate.parameter("biases");
    if (b.shape() != sc.shape() || b.dtype() != first.parameter("biases").dtype()) return false;
  }
  return true;
}

std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(
    const std::vector<std::shared_ptr<Module>>& sources) {
  if (sources.size() < 2) return std::nullopt;
  std::vector<const QuantizedLinear*> layers;
  for (const auto& source : sources) {
    // Subclasses compute something else from the same tensors: never fused.
    if (!source || typeid(*source) != typeid(QuantizedLinear)) return std::nullopt;
    layers.push_back(static_cast<const QuantizedLinear*>(source.get()));
  }
  const QuantizedLinear& first = *layers.front();
  if (first.hasParameter("bias")) return std::nullopt;
  const Array& fw = first.parameter("weight");
  const Array& fs = first.parameter("scales");
  // The first layer is the yardstick for the others, so its own shape is checked before the
  // comparisons begin.
  if (fw.ndim() != 2 || fs.ndim() != 2 || fs.dim(0) != outputCount(first)) return std::nullopt;
  const bool withBiases = hasBiases(first);
  if (withBiases && first.parameter("biases").shape() != fs.shape()) return std::nullopt;
  for (const QuantizedLinear* layer : layers)
    if (!FusedQuantizedLinearProjection::isCompatible(*layer, first, withBiases)) return std::nullopt;

  std::vector<Array> weights, scales, biases;
  for (const QuantizedLinear* layer : layers) {
    weights.push_back(layer->parameter("weight"));
    scales.push_back(layer->parameter("scales"));
    if (withBiases) biases.push_back(layer->parameter("biases"));
  }
  const Array weight = arrays::concatenate(weights, 0);
  const Array scale = arrays::concatenate(scales, 0);
  // The joined tensors are evaluated before they are sliced, so the views are cut from finished
  // buffers.
  arrays::eval(weight, scale);
  Array bias;
  if (withBiases) {
    bias = arrays::concatenate(biases, 0);
    arrays::eval(bias);
  }

  const std::int64_t inputs = inputCount(first);
  const auto& settings = first.settings();
  FusedQuantizedLinearProjection result;
  result.fused = makeLayer(inputs, weight, scale, bias, settings);
  std::int64_t offset = 0;
  // Each view starts where the previous one ended: sources of 4 and 6 rows get rows [0, 4) and [4,
  // 10). Splitting the fused output relies on this order.
  for (const QuantizedLinear* layer : layers) {
    const std::int64_t end = offset + outputCount(*layer);
    // Slices are views: the views and the fused layer share one buffer.
    result.sourceViews.push_back(makeLayer(inputs, arrays::sliceAxis(weight, 0, offset, end),
                                           arrays::sliceAxis(scale, 0, offset, end),
                                           withBiases ? arrays::sliceAxis(bias, 0, offset, end) : Array(), settings));
    offset = end;
  }
  return result;
}

FusedQuantizedLinearPreparationError::FusedQuantizedLinearPreparationError(std::exception_ptr installation,
                                                                           std::exception_ptr rollback)
    : std::runtime_error(preparationMessage(installation, rollback)),
      installationError(std::move(installation)),
      rollbackError(std::move(rollback)) {}

// A disabled call leaves the state untouched, so a later enabled call can still prepare. The
// states ready and ineligible are kept between calls, so fusion is tried once until reset().
bool FusedQuantizedLinearProjectionCache::prepare(bool enabled, const std::vector<std::shared_ptr<Module>>& sources,
                                                  const Install& install) {
  if (!enabled) return false;
  if (state_ == State::ready) return fused_ != nullptr;
  // Reached when ineligible, or when the install callback calls back into prepare() while it is
  // still running.
  if (state_ != State::unprepared) return false;

  // Set before any outside code runs, because both the nested-call check above and reset() depend
  // on it.
  state_ = State::preparing;
  std::optional<FusedQuantizedLinearProjection> fusion;
  try {
    fusion = fuseQuantizedLinearProjections(sources);
  } catch (...) {
    // Nothing has been installed yet, so no rollback is needed and the original exception goes on
    // to the caller.
    state_ = State::ineligible;
    throw;
  }
  if (!fusion || fusion->sourceViews.size() != sources.size()) {
    state_ = State::ineligible;
    return false;
  }
  std::exception_ptr installationError;
  try {
    install(std::vector<std::shared_ptr<Module>>(fusion->sourceViews.begin(), fusion->sourceViews.end()));
  } catch (...) {
    installationError = std::current_exception();
  }
  if (!installationError) {
    // Published only after the install returned, so fused() never offers a layer whose views are
    // not in place.
    fused_ = fusion->fused;
    state_ = State::ready;
    return true;
  }
  std::exception_ptr rollbackError;
  try {
    // A failed install may have replaced some modules already, so the whole source list is
    // installed again. A second failure is recorded, not thrown, so that the final error can carry
    // both.
    install(sources);
  } catch (...) {
    rollbackError = std::current_exception();
  }
  fused_.reset();
  state_ = State::ineligible;
  throw FusedQuantizedLinearPreparationError(installationError, rollbackError);
}

// Also lifts the ineligible state, which allows another attempt. The owner's modules are not
// touched: views that were installed stay installed.
void FusedQuantizedLinearProjectionCache::reset() {
  if (state_ == State::preparing) return;
  fused_.reset();
  state_ = State::unprepared;
}

}  // namespace LMCommon
