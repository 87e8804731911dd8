// The known model configurations of one model family framework, by name. Each
// framework derives its registry from this one and fills it with its built-in
// list; a lookup of an unknown identifier makes up a repository configuration.
#pragma once

#include <LMCommon/models/ModelConfiguration.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace LMCommon {

class AbstractModelRegistry {
 public:
  AbstractModelRegistry() = default;
  // Each configuration under its name; of two with the same name the later
  // one stays.
  explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
  virtual ~AbstractModelRegistry() = default;
  AbstractModelRegistry(const AbstractModelRegistry&) = delete;
  AbstractModelRegistry& operator=(const AbstractModelRegistry&) = delete;

  // Adds each under its name, replacing an entry of the same name.
  virtual void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
  // The registered configuration, else a new repository configuration for
  // `id` at revision "main" (which is not stored).
  virtual ModelConfiguration configuration(const std::string& id) const;
  // Names match exactly, case-sensitively.
  virtual bool contains(const std::string& id) const;
  // A copy of every registered configuration, in no promised order.
  virtual std::vector<ModelConfiguration> models() const;

 private:
  mutable std::mutex lock_;
  std::map<std::string, ModelConfiguration> registry_;
};

}  // namespace LMCommon
