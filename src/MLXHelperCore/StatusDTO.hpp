// The small reply bodies of the Engine API: error, model list, metrics and
// status. Each writes itself in member order; absent optionals are left out.
#pragma once

#include "MLXHelperCore/Hashing.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace MLXHelperCore {

// A declaration is enough because the encode methods take the writer by reference, which keeps the
// JSON encoder out of this header's includes.
class JSONWriter;

struct ErrorDTO {
  struct Body {
    std::string message;
    std::string type;
    void encode(JSONWriter& w) const;
  };
  Body error;

  ErrorDTO() = default;
  // Lets callers pass the two texts directly instead of building the nested Body.
  ErrorDTO(std::string message, std::string type) : error{std::move(message), std::move(type)} {}
  void encode(JSONWriter& w) const;
};

struct ModelListDTO {
  struct Model {
    std::string id;
    std::string object = "model";
    std::int64_t created = 0;
    std::string ownedBy = "orvane";
    void encode(JSONWriter& w) const;
  };
  std::string object = "list";
  std::vector<Model> data;

  void encode(JSONWriter& w) const;
};

struct MetricsDTO {
  // Empty means no figure is available, which is distinct from 0 both in the JSON and in
  // comparison.
  std::optional<double> tokensPerSecond;
  std::optional<double> promptTokensPerSecond;
  std::int64_t contextUsed = 0;
  std::int64_t contextTotal = 0;
  std::optional<std::int64_t> memoryBytes;

  void encode(JSONWriter& w) const;
  bool operator==(const MetricsDTO&) const = default;
  // The defaulted comparison picks up a new member by itself, but this list does not; a member
  // missing here leaves equal values with equal hashes and only adds collisions.
  std::size_t hash() const {
    return hashValues(tokensPerSecond, promptTokensPerSecond, contextUsed, contextTotal, memoryBytes);
  }
};

struct StatusDTO {
  std::string status;
  void encode(JSONWriter& w) const;
};

}  // namespace MLXHelperCore

MLXHELPERCORE_STD_HASH(MLXHelperCore::MetricsDTO);
