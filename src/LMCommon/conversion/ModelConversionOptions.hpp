// The settings of a model conversion: how to quantise, for the whole model
// and per layer (the caller's optional predicate), how large one weights
// file may grow and whether an existing output folder may be replaced; the
// table that completes values left open; and the conversion's errors.
#pragma once

#include <arrays/Module.hpp>
#include <arrays/Quantized.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

namespace LMCommon {

// `standard` quantises with the array layer's quantiser; `q4Zero` is the
// 4-bit block scheme of q4ZeroQuantize (4 bits, group size 32, affine only).
enum class ModelConversionQuantizationCalibration { standard, q4Zero };

// "standard", "q4Zero".
std::string calibrationName(ModelConversionQuantizationCalibration calibration);

struct ModelConversionQuantization {
  // None means the default of the fallback table.
  std::optional<int> bits;
  std::optional<int> groupSize;
  arrays::QuantizationMode mode = arrays::QuantizationMode::affine;
  ModelConversionQuantizationCalibration calibration = ModelConversionQuantizationCalibration::standard;

  friend bool operator==(const ModelConversionQuantization&, const ModelConversionQuantization&) = default;
};

// Bits, group size and mode with every open value completed.
struct AppliedQuantization {
  int bits = 4;
  int groupSize = 64;
  arrays::QuantizationMode mode = arrays::QuantizationMode::affine;

  arrays::nn::QuantizationSettings settings() const { return {groupSize, bits, mode}; }
  friend bool operator==(const AppliedQuantization&, const AppliedQuantization&) = default;
};

// The fallback table: q4Zero is always (4, 32, affine); otherwise the given
// values, with 8 bits for mxfp8 and 4 for the other modes, and group size 64
// for affine and 32 for the microscaled modes where none is given. The array
// layer's own defaults for a mode are the same.
AppliedQuantization completedQuantization(const ModelConversionQuantization& quantization);

// Quantise a layer (with the conversion's own quantisation when the payload
// is none), or leave it at full precision and mark it so in config.json.
struct ModelConversionQuantizationDecision {
  struct Skip {
    friend bool operator==(const Skip&, const Skip&) = default;
  };
  std::variant<Skip, std::optional<ModelConversionQuantization>> value;

  static ModelConversionQuantizationDecision quantize(std::optional<ModelConversionQuantization> q = std::nullopt) {
    return {std::move(q)};
  }
  static ModelConversionQuantizationDecision skip() { return {Skip{}}; }
  bool isSkip() const { return std::holds_alternative<Skip>(value); }
  // The payload of a quantise decision (none for skip or no payload).
  const ModelConversionQuantization* payload() const {
    const auto* q = std::get_if<std::optional<ModelConversionQuantization>>(&value);
    return q && *q ? &**q : nullptr;
  }
  friend bool operator==(const ModelConversionQuantizationDecision&,
                         const ModelConversionQuantizationDecision&) = default;
};

// Called once for every leaf layer with its dotted path; may be called from
// any thread.
using ModelConversionQuantizationPredicate =
    std::function<ModelConversionQuantizationDecision(const std::string& path, const arrays::nn::Module& layer)>;

// 5 GiB.
inline constexpr std::int64_t defaultModelConversionShardSize = 5368709120;

struct ModelConversionOptions {
  ModelConversionQuantization quantization;
  std::int64_t maxShardSize = defaultModelConversionShardSize;
  bool overwriteExistingOutput = false;
  ModelConversionQuantizationPredicate quantizationPredicate;

  ModelConversionOptions() = default;
  ModelConversionOptions(
      std::optional<int> bits, std::optional<int> groupSize, arrays::QuantizationMode mode,
      ModelConversionQuantizationCalibration calibration = ModelConversionQuantizationCalibration::standard,
      std::int64_t maxShardSize = defaultModelConversionShardSize, bool overwriteExistingOutput = false,
      ModelConversionQuantizationPredicate quantizationPredicate = nullptr)
      : quantization{bits, groupSize, mode, calibration},
        maxShardSize(maxShardSize),
        overwriteExistingOutput(overwriteExistingOutput),
        quantizationPredicate(std::move(quantizationPredicate)) {}

  // Views of the fields of `quantization`.
  std::optional<int>& bits() { return quantization.bits; }
  std::optional<int>& groupSize() { return quantization.groupSize; }
  arrays::QuantizationMode& mode() { return quantization.mode; }
  ModelConversionQuantizationCalibration& calibration() { return quantization.calibration; }
};

class ModelConversionError : public std::runtime_error {
 public:
  enum class Kind {
    outputDirectoryExists,
    outputDirectoryMatchesSource,
    noSafetensorsFiles,
    unsupportedPyTorchWeights,
    sourceAlreadyQuantized,
    invalidShardSize,
    incompatibleCalibration,
    invalidGroupSize,
    noWeightsToSave,
  };

  static ModelConversionError outputDirectoryExists(const std::filesystem::path& output);
  static ModelConversionError outputDirectoryMatchesSource(const std::filesystem::path& output);
  static ModelConversionError noSafetensorsFiles(const std::filesystem::path& model);
  static ModelConversionError unsupportedPyTorchWeights(const std::filesystem::path& model);
  static ModelConversionError sourceAlreadyQuantized(const std::filesystem::path& model);
  static ModelConversionError invalidShardSize(std::int64_t size);
  static ModelConversionError incompatibleCalibration(ModelConversionQuantizationCalibration calibration,
                                                      const ModelConversionQuantization& quantization);
  static ModelConversionError invalidGroupSize(std::int64_t size);
  static ModelConversionError noWeightsToSave();

  Kind kind() const { return kind_; }
  const std::filesystem::path& path() const { return path_; }
  std::int64_t size() const { return size_; }
  const std::optional<ModelConversionQuantization>& quantization() const { return quantization_; }

  friend bool operator==(const ModelConversionError& a, const ModelConversionError& b) {
    return std::tie(a.kind_, a.path_, a.size_, a.quantization_) == std::tie(b.kind_, b.path_, b.size_, b.quantization_);
  }

 private:
  ModelConversionError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
  std::filesystem::path path_;
  std::int64_t size_ = 0;
  std::optional<ModelConversionQuantization> quantization_;
};

}  // namespace LMCommon
