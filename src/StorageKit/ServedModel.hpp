// The library's view of a model for the local API server: what its model
// listings need, and the interface through which the server finds models
// without reading the library table itself.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <StorageKit/LocalModel.hpp>

namespace StorageKit {

struct ServedModel {
  std::string id;
  std::string displayName;
  std::string publisher;
  OrvaneCore::EngineID engine = OrvaneCore::EngineID::llamaCpp;
  OrvaneCore::ModelCapabilities capabilities;
  std::optional<std::int64_t> maxContext;
  OrvaneCore::Date addedAt;
  OrvaneCore::ModelFormat format = OrvaneCore::ModelFormat::gguf;
  std::optional<std::string> quant;
  std::optional<std::string> arch;
  std::uint64_t sizeBytes = 0;

  ServedModel() = default;
  explicit ServedModel(const LocalModel& model);
  bool operator==(const ServedModel&) const = default;

  // The first non-empty piece of "publisher/model"; "local" without one.
  static std::string publisherFromRepo(const std::optional<std::string>& repo);
};

// What the local API server needs of the model library.
class ModelCatalog {
 public:
  virtual ~ModelCatalog() = default;
  // By exact identifier, else through the first alias whose key equals the
  // name ignoring case. Reachability of the files is not checked.
  virtual std::optional<LocalModel> model(const std::string& name,
                                          const std::map<std::string, std::string>& aliases) = 0;
  // The models whose files can be reached now, in library order.
  virtual std::vector<ServedModel> servedModels() = 0;
};

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::ServedModel> {
  std::size_t operator()(const StorageKit::ServedModel& m) const noexcept;
};
