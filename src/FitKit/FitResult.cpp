/*
 * Derives sums from the stored parts of an estimate, moves a breakdown to and from JSON, and
 * hashes the result types. The sums are computed on each call rather than stored, so they follow
 * the fields. Reading is strict: one missing or unfit key rejects the whole breakdown.
 */
#include <FitKit/FitResult.hpp>

#include <nlohmann/json.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace FitKit {

namespace {

std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

// Reads one integer and checks its range for T first, since the library's get converts between
// integer types without checking. Floating-point numbers such as 5.0 are refused too.
template <class T>
T required(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer())
    throw nlohmann::json::type_error::create(
        302, std::string("breakdown: \"") + key + "\" is missing or not an integer", &j);
  // The library keeps signed and unsigned integers apart, so each direction has its own check: a
  // negative for an unsigned field, and a value above INT64_MAX for a signed one. Negative values
  // for signed fields pass.
  if constexpr (std::is_unsigned_v<T>) {
    if (!it->is_number_unsigned() && it->template get<std::int64_t>() < 0)
      throw nlohmann::json::type_error::create(302, std::string("breakdown: \"") + key + "\" is negative", &j);
  } else {
    if (it->is_number_unsigned() && it->template get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      throw nlohmann::json::type_error::create(302, std::string("breakdown: \"") + key + "\" does not fit", &j);
  }
  return it->template get<T>();
}

}  // namespace

std::uint64_t FitBreakdown::modelBytes() const { return add(weightsBytes, mmprojBytes); }

std::uint64_t FitBreakdown::overheadBytes() const { return add(add(computeBytes, engineBytes), visionEncoderBytes); }

// With parts adding up to 20 GB and 12 GB of experts on the CPU, 8 GB remain. The comparison
// before subtracting keeps larger expert figures from wrapping.
std::uint64_t FitBreakdown::gpuBytes() const {
  const std::uint64_t all = add(add(modelBytes(), kvBytes), overheadBytes());
  return all > cpuExpertBytes ? all - cpuExpertBytes : 0;
}

// Loaded 7 GB plus new 5 GB against a budget of 10 GB gives 2 GB.
std::uint64_t MultiFit::overBudgetBytes() const {
  const std::uint64_t need = add(loadedBytes, newBytes);
  return need > budgetBytes ? need - budgetBytes : 0;
}

void to_json(nlohmann::json& j, const FitBreakdown& b) {
  j = nlohmann::json{{"weightsBytes", b.weightsBytes},
                     {"mmprojBytes", b.mmprojBytes},
                     {"kvBytes", b.kvBytes},
                     {"computeBytes", b.computeBytes},
                     {"engineBytes", b.engineBytes},
                     {"gpuBudgetBytes", b.gpuBudgetBytes},
                     {"ramBudgetBytes", b.ramBudgetBytes},
                     {"osHeadroomBytes", b.osHeadroomBytes},
                     {"imageTokens", b.imageTokens},
                     {"visionEncoderBytes", b.visionEncoderBytes},
                     {"cpuExpertBytes", b.cpuExpertBytes},
                     {"cpuMoELayers", b.cpuMoELayers}};
}

void from_json(const nlohmann::json& j, FitBreakdown& b) {
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a breakdown is a JSON object", &j);
  // Values are matched by position, so this list must follow the declaration order of
  // FitBreakdown; most neighbours share a type, and a swap would compile unnoticed. All keys are
  // read before the assignment, so `b` stays as it was when one throws.
  b = FitBreakdown{required<std::uint64_t>(j, "weightsBytes"),   required<std::uint64_t>(j, "mmprojBytes"),
                   required<std::uint64_t>(j, "kvBytes"),        required<std::uint64_t>(j, "computeBytes"),
                   required<std::uint64_t>(j, "engineBytes"),    required<std::uint64_t>(j, "gpuBudgetBytes"),
                   required<std::uint64_t>(j, "ramBudgetBytes"), required<std::uint64_t>(j, "osHeadroomBytes"),
                   required<std::int64_t>(j, "imageTokens"),     required<std::uint64_t>(j, "visionEncoderBytes"),
                   required<std::uint64_t>(j, "cpuExpertBytes"), required<std::int64_t>(j, "cpuMoELayers")};
}

}  // namespace FitKit

// Covers the same twelve fields as the defaulted equality. A new field belongs here too, or
// breakdowns differing only in it will collide.
std::size_t std::hash<FitKit::FitBreakdown>::operator()(const FitKit::FitBreakdown& b) const noexcept {
  return OrvaneCore::hashFields(b.weightsBytes, b.mmprojBytes, b.kvBytes, b.computeBytes, b.engineBytes,
                                b.gpuBudgetBytes, b.ramBudgetBytes, b.osHeadroomBytes, b.imageTokens,
                                b.visionEncoderBytes, b.cpuExpertBytes, b.cpuMoELayers);
}

std::size_t std::hash<FitKit::FitResult>::operator()(const FitKit::FitResult& r) const noexcept {
  return OrvaneCore::hashFields(r.label, r.ratio, r.totalBytes, r.budgetBytes,
                                std::hash<FitKit::FitBreakdown>{}(r.breakdown), r.explanation);
}

std::size_t std::hash<FitKit::MultiFit>::operator()(const FitKit::MultiFit& m) const noexcept {
  return OrvaneCore::hashFields(m.fits, m.label, m.ratio, m.loadedBytes, m.newBytes, m.budgetBytes);
}
