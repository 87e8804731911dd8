/*
 * Puts each candidate type to its family's registry check, one awaited question at a time, and
 * returns the names that were recognised.
 */
#include <MLXHelperEngine/SupportedModels.hpp>

#include <set>

namespace MLXHelperEngine::SupportedModels {

conc::Task<std::vector<std::string>> modelTypes(ModelFamilies families) {
  // A set, so a type known to two families is kept once and the names come out sorted.
  std::set<std::string> found;
  auto collect = [&](const auto& candidates, const ModelTypeCheck& check) -> conc::Task<void> {
    for (auto type : candidates)
      if (co_await knows(check, std::string(type))) found.insert(std::string(type));
  };
  co_await collect(textModelTypes, families.textTypes);
  co_await collect(visionModelTypes, families.visionTypes);
  co_await collect(embeddingModelTypes, families.embedderTypes);
  co_return std::vector<std::string>(found.begin(), found.end());
}

}  // namespace MLXHelperEngine::SupportedModels
