/*
 * Collects the paths of the linear layers inside a model's adaptable layers and summarises them
 * together with the layer count.
 */
#include <LMCommon/adapters/LoRAModel.hpp>

#include <LMCommon/adapters/LoRALayer.hpp>

#include <algorithm>
#include <unordered_set>

namespace LMCommon {

std::vector<std::string> LoRAModel::loraDefaultKeys() const {
  std::unordered_set<std::string> keys;
  for (const auto& layer : loraLayers())
    for (const auto& [path, module] : layer->namedModules())
      if (isLinearLayer(*module)) keys.insert(path);
  return {keys.begin(), keys.end()};
}

LoRAModelMetadata LoRAModel::loraMetadata() const {
  std::vector<std::string> keys = loraDefaultKeys();
  // The keys leave a hash set in unspecified order; sorting makes equal key sets give equal
  // metadata.
  std::sort(keys.begin(), keys.end());
  return {static_cast<std::int64_t>(loraLayers().size()), std::move(keys)};
}

}  // namespace LMCommon
