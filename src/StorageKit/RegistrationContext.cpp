/*
 * Writes a RegistrationContext to a JSON object, reads it back under the same eight member names
 * and hashes the same eight fields, so a field added to the struct has to be added to all three
 * lists here.
 */
#include <StorageKit/RegistrationContext.hpp>

#include <StorageKit/HashCombine.hpp>

namespace StorageKit {

OrvaneCore::JSON toJSON(const RegistrationContext& c, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON j = OrvaneCore::JSON::object();
  e.put(j, "id", c.id);
  e.put(j, "catalogueModelID", c.catalogueModelID);
  e.put(j, "displayName", c.displayName);
  e.put(j, "hfRepo", c.hfRepo);
  e.put(j, "quant", c.quant);
  e.put(j, "capabilities", c.capabilities);
  e.put(j, "licenceName", c.licenceName);
  e.put(j, "licenceURL", c.licenceURL);
  return j;
}

// Each read assigns its field whether or not the key is there, so a missing key clears what the
// context held before and nothing survives from an earlier use.
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, RegistrationContext& c) {
  auto read = [&]<class T>(const char* member, std::optional<T>& out) {
    const auto* v = d.find(j, member);
    out = v ? d.value<std::optional<T>>(*v) : std::nullopt;
  };
  read("id", c.id);
  read("catalogueModelID", c.catalogueModelID);
  read("displayName", c.displayName);
  read("hfRepo", c.hfRepo);
  read("quant", c.quant);
  read("capabilities", c.capabilities);
  read("licenceName", c.licenceName);
  read("licenceURL", c.licenceURL);
}

}  // namespace StorageKit

std::size_t std::hash<StorageKit::RegistrationContext>::operator()(
    const StorageKit::RegistrationContext& c) const noexcept {
  return StorageKit::detail::hashAll(c.id, c.catalogueModelID, c.displayName, c.hfRepo, c.quant, c.capabilities,
                                     c.licenceName, c.licenceURL);
}
