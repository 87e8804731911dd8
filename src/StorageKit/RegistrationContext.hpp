// What a caller knows about a model beyond what inspecting its files can
// tell (catalogue identity, names, licence, capabilities). A present field
// replaces the value the library would otherwise derive.
#pragma once

#include <optional>
#include <string>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <OrvaneCore/models/ModelCapabilities.hpp>

namespace StorageKit {

struct RegistrationContext {
  std::optional<std::string> id;
  std::optional<std::string> catalogueModelID;
  std::optional<std::string> displayName;
  std::optional<std::string> hfRepo;
  std::optional<std::string> quant;
  std::optional<OrvaneCore::ModelCapabilities> capabilities;
  std::optional<std::string> licenceName;
  std::optional<std::string> licenceURL;

  bool operator==(const RegistrationContext&) const = default;
};

// A JSON object under the member names (the coder's key style applies);
// absent fields are left out and any key may be missing.
OrvaneCore::JSON toJSON(const RegistrationContext& context, const OrvaneCore::JSONEncoder& encoder);
void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, RegistrationContext& context);

}  // namespace StorageKit

template <>
struct std::hash<StorageKit::RegistrationContext> {
  std::size_t operator()(const StorageKit::RegistrationContext& c) const noexcept;
};
