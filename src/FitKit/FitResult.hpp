// The fit estimator's answers: the parts of a model's memory need with both
// budgets (FitBreakdown), the verdict with its explanation (FitResult), and
// whether one more model fits beside those loaded (MultiFit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <FitKit/FitLabel.hpp>
#include <nlohmann/json_fwd.hpp>

namespace FitKit {

struct FitBreakdown {
  std::uint64_t weightsBytes = 0;
  std::uint64_t mmprojBytes = 0;  // the projector as counted (0 under MLX)
  std::uint64_t kvBytes = 0;      // cache and recurrent state of all slots
  std::uint64_t computeBytes = 0;
  std::uint64_t engineBytes = 0;
  std::uint64_t gpuBudgetBytes = 0;
  std::uint64_t ramBudgetBytes = 0;
  std::uint64_t osHeadroomBytes = 0;
  std::int64_t imageTokens = 0;
  std::uint64_t visionEncoderBytes = 0;
  std::uint64_t cpuExpertBytes = 0;  // expert weights kept in main memory
  std::int64_t cpuMoELayers = 0;     // layers whose experts the estimate kept in main memory

  // Sums saturate at the largest byte count rather than wrap.
  std::uint64_t modelBytes() const;
  std::uint64_t overheadBytes() const;
  // What lives in GPU memory: everything but the experts kept in main
  // memory, never below 0.
  std::uint64_t gpuBytes() const;

  bool operator==(const FitBreakdown&) const = default;
};

// All twelve keys under the field names, all required when reading.
void to_json(nlohmann::json& j, const FitBreakdown& b);
void from_json(const nlohmann::json& j, FitBreakdown& b);

struct FitResult {
  FitLabel label = FitLabel::tooBig;
  double ratio = 0;  // need ÷ the deciding budget; infinity when that budget is 0
  std::uint64_t totalBytes = 0;
  std::uint64_t budgetBytes = 0;
  FitBreakdown breakdown;
  std::string explanation;

  bool operator==(const FitResult&) const = default;
};

struct MultiFit {
  bool fits = false;
  FitLabel label = FitLabel::tooBig;
  double ratio = 0;
  std::uint64_t loadedBytes = 0;
  std::uint64_t newBytes = 0;
  std::uint64_t budgetBytes = 0;

  // How far loaded plus new exceed the budget; 0 within it.
  std::uint64_t overBudgetBytes() const;

  bool operator==(const MultiFit&) const = default;
};

}  // namespace FitKit

template <>
struct std::hash<FitKit::FitBreakdown> {
  std::size_t operator()(const FitKit::FitBreakdown& b) const noexcept;
};
template <>
struct std::hash<FitKit::FitResult> {
  std::size_t operator()(const FitKit::FitResult& r) const noexcept;
};
template <>
struct std::hash<FitKit::MultiFit> {
  std::size_t operator()(const FitKit::MultiFit& m) const noexcept;
};
