// What a caller knows about a model beyond what inspecting its files can
// tell (catalogue identity, names, licence, capabilities). A present field
// replaces the value the library would otherwise derive.
#pragma once

#include <optional>
#include <string>

#include <OrvaneCore/ModelCapabilities.hpp>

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

}  // namespace StorageKit
