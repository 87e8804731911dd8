// Which model architectures each engine can load, and the choice of a
// catalogue model's variant for a memory tier among the allowed engines.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <CatalogKit/CatalogueModel.hpp>
#include <CatalogKit/HFRepoDetail.hpp>
#include <HardwareKit/MemoryTier.hpp>
#include <OrvaneCore/ids/EngineID.hpp>

namespace CatalogKit {

enum class EngineSupportStatus { supported, needsEngineUpdate, unknown };

struct EngineSupport {
  // GGUF architecture names for llama.cpp, MLX model types for MLX. A
  // missing engine (nothing known) differs from an empty set (loads nothing
  // it was asked about).
  std::map<OrvaneCore::EngineID, std::set<std::string>> architectures;

  // The table built into the application; made once.
  static const EngineSupport& builtIn();

  // Unknown without a name, without a table or without the engine's entry;
  // supported when the engine's set holds the name, else the engine needs an
  // update.
  EngineSupportStatus status(OrvaneCore::EngineID engine, std::optional<std::string_view> architecture) const;
  // Unknown for a variant whose engine text names no engine.
  EngineSupportStatus status(const CatalogueModel& model, const CatalogueVariant& variant) const;
  // For an opened Hugging Face repository: its configuration's model type
  // for MLX, its GGUF summary's architecture for llama.cpp.
  EngineSupportStatus status(const HFRepoDetail& repository, OrvaneCore::EngineID engine) const;
  EngineSupport replacing(OrvaneCore::EngineID engine, std::set<std::string> names) const;

  bool operator==(const EngineSupport&) const = default;
};

namespace VariantSelector {

// Both engines.
const std::set<OrvaneCore::EngineID>& allEngines();

// The model's variants on the given engines, in document order.
std::vector<CatalogueVariant> variants(const CatalogueModel& model, const std::set<OrvaneCore::EngineID>& engines);
// The tier whose text ("8" … "96", "128+") is exactly `name`.
std::optional<HardwareKit::MemoryTier> tier(std::string_view name);
// The variant preferred for the tier, else the largest meant for it or a
// smaller tier, else the smallest; variants the installed engines cannot
// load are left out when a table is given, unless that would leave none.
std::optional<CatalogueVariant> select(const CatalogueModel& model, HardwareKit::MemoryTier tier,
                                       const std::set<OrvaneCore::EngineID>& engines,
                                       const std::optional<EngineSupport>& support);

}  // namespace VariantSelector

}  // namespace CatalogKit

template <>
struct std::hash<CatalogKit::EngineSupport> {
  std::size_t operator()(const CatalogKit::EngineSupport& s) const noexcept;
};
