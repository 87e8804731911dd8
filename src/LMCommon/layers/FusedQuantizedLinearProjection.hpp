// Several quantised projections of the same input fused into one: their rows
// are concatenated into a single quantised linear layer, so a layer runs one
// quantised product and splits the result. The source layers are replaced by
// row views into the fused buffers, so parameter keys keep their meaning and
// the weights are held once. A process-wide environment switch
// (MLX_QWEN_FOUR_GDN) turns the fusion off.
#pragma once

#include <arrays/Module.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace LMCommon {

// The switch read from MLX_QWEN_FOUR_GDN on first use and kept for the life
// of the process.
bool isFusedQuantizedProjectionEnabled();
// The reading rule: absent means on; otherwise the value trimmed of white
// space and lower-cased turns the fusion off when it is "0", "false" or "off".
bool fusedQuantizedProjectionSwitch(std::optional<std::string_view> value);

struct FusedQuantizedLinearProjection {
  std::shared_ptr<arrays::nn::QuantizedLinear> fused;
  // One view per source, in source order, each over its own rows of fused.
  std::vector<std::shared_ptr<arrays::nn::QuantizedLinear>> sourceViews;

  // Whether `candidate` can share one fused layer with `first`.
  static bool isCompatible(const arrays::nn::QuantizedLinear& candidate, const arrays::nn::QuantizedLinear& first,
                           bool firstHasBiases);
};

// Nothing when the sources cannot be fused: fewer than two, one that is not
// exactly a QuantizedLinear, or sources that differ in layout.
std::optional<FusedQuantizedLinearProjection> fuseQuantizedLinearProjections(
    const std::vector<std::shared_ptr<arrays::nn::Module>>& sources);

// Installing the views failed; the sources were put back (or that failed
// too, see rollbackError).
class FusedQuantizedLinearPreparationError : public std::runtime_error {
 public:
  FusedQuantizedLinearPreparationError(std::exception_ptr installationError, std::exception_ptr rollbackError);
  std::exception_ptr installationError;
  std::exception_ptr rollbackError;  // null when the rollback succeeded
};

// One per owning layer. Not locked: preparation, reset and the layer's
// forward pass must not run at the same time.
class FusedQuantizedLinearProjectionCache {
 public:
  enum class State { unprepared, preparing, ready, ineligible };
  // Replaces the layer's source modules with the given ones (same order); may
  // throw.
  using Install = std::function<void(const std::vector<std::shared_ptr<arrays::nn::Module>>&)>;

  State state() const { return state_; }
  const std::shared_ptr<arrays::nn::QuantizedLinear>& fused() const { return fused_; }
  bool isPrepared() const { return state_ == State::ready && fused_ != nullptr; }

  // Whether the fused projection is available. Fuses and installs the views
  // on the first call in state unprepared; throws
  // FusedQuantizedLinearPreparationError when installing fails.
  bool prepare(bool enabled, const std::vector<std::shared_ptr<arrays::nn::Module>>& sources, const Install& install);
  // Forgets the fused projection, except while preparing (a reset raised by
  // the install itself leaves the preparation intact).
  void reset();

 private:
  State state_ = State::unprepared;
  std::shared_ptr<arrays::nn::QuantizedLinear> fused_;
};

}  // namespace LMCommon
