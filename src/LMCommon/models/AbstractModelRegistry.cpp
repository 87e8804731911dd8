/*
 * Keeps configurations in a map keyed by name. The member functions hold one mutex for their whole
 * body, so other threads see a batch registration all at once, and lookups return copies that stay
 * valid after later changes.
 */
#include <LMCommon/models/AbstractModelRegistry.hpp>

namespace LMCommon {

AbstractModelRegistry::AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations) {
  // No lock is needed, as no other thread can reach the object yet.
  for (const auto& configuration : modelConfigurations) registry_.insert_or_assign(configuration.name(), configuration);
}

void AbstractModelRegistry::registerConfigurations(const std::vector<ModelConfiguration>& configurations) {
  std::lock_guard guard(lock_);
  for (const auto& configuration : configurations) registry_.insert_or_assign(configuration.name(), configuration);
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
  std::lock_guard guard(lock_);
  if (auto it = registry_.find(id); it != registry_.end()) return it->second;
  // Built afresh on each such call, so contains(id) stays false afterwards.
  return ModelConfiguration(id);
}

bool AbstractModelRegistry::contains(const std::string& id) const {
  std::lock_guard guard(lock_);
  return registry_.count(id) > 0;
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
  std::lock_guard guard(lock_);
  std::vector<ModelConfiguration> out;
  out.reserve(registry_.size());
  for (const auto& [name, configuration] : registry_) out.push_back(configuration);
  return out;
}

}  // namespace LMCommon
