// Turns the model name a request gives into a running model or a library
// model that is not loaded yet, or into a not-found error that tells the
// client what it can name instead. Loads and changes nothing.
#pragma once

#include <APIServerKit/core/APIError.hpp>

#include <EngineKit/LoadedModel.hpp>
#include <StorageKit/LocalModel.hpp>
#include <sys/Log.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace EngineKit {
class EngineHost;
}
namespace StorageKit {
class ModelCatalog;
}

namespace APIServerKit {

struct ResolvedModel {
  std::variant<EngineKit::LoadedModel, StorageKit::LocalModel> value;

  bool isLoaded() const { return value.index() == 0; }
  const EngineKit::LoadedModel* loaded() const { return std::get_if<0>(&value); }
  const StorageKit::LocalModel* library() const { return std::get_if<1>(&value); }
  std::string id() const;
  bool operator==(const ResolvedModel&) const = default;
};

struct ModelResolver {
  std::shared_ptr<EngineKit::EngineHost> engines;
  std::shared_ptr<StorageKit::ModelCatalog> catalog;
  std::function<std::map<std::string, std::string>()> aliases;
  // Where the line for a model chosen in place of the named one goes.
  std::optional<sys::Logger> logger;

  // Blocks the calling thread (a request's worker, never the engine host's
  // executor). Throws APIError (notFound) or the catalogue's own error.
  ResolvedModel resolve(const std::optional<std::string>& name, bool requireChat) const;

  APIError notFoundError(const std::string& trimmedName, const std::vector<EngineKit::LoadedModel>& loaded) const;
};

// "API: model "x" isn't known; using y, reason" (or "no model was named").
void logModelFallback(const std::optional<sys::Logger>& logger, const std::optional<std::string>& requested,
                      const std::string& using_, const std::string& reason);

// The full Unicode lower-case mapping, as alias keys compare.
std::string unicodeLowercased(const std::string& text);

}  // namespace APIServerKit
