/*
 * Converts a key record to and from JSON and hashes it. Both directions must use the same member
 * names, or stored lists can't be read back.
 */
#include <APIServerKit/keys/APIKeyRecord.hpp>

#include <OrvaneCore/coding/Hashing.hpp>

namespace APIServerKit {

OrvaneCore::JSON toJSON(const APIKeyRecord& r, const OrvaneCore::JSONEncoder& e) {
  OrvaneCore::JSON j = OrvaneCore::JSON::object();
  e.put(j, "id", r.id);
  e.put(j, "name", r.name);
  e.put(j, "hash", r.hash);
  e.put(j, "prefix", r.prefix);
  e.put(j, "createdAt", r.createdAt);
  e.put(j, "lastUsedAt", r.lastUsedAt);
  return j;
}

void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, APIKeyRecord& r) {
  r.id = d.field<std::string>(j, "id");
  r.name = d.field<std::string>(j, "name");
  r.hash = d.field<std::string>(j, "hash");
  r.prefix = d.field<std::string>(j, "prefix");
  r.createdAt = d.field<OrvaneCore::Date>(j, "createdAt");
  // May be absent, as for a key that has not been used yet.
  r.lastUsedAt = d.optionalField<OrvaneCore::Date>(j, "lastUsedAt");
}

}  // namespace APIServerKit

std::size_t std::hash<APIServerKit::APIKeyRecord>::operator()(const APIServerKit::APIKeyRecord& r) const noexcept {
  // Covers the same six fields as the defaulted equality, so equal records hash alike.
  return OrvaneCore::hashFields(r.id, r.name, r.hash, r.prefix, r.createdAt, r.lastUsedAt);
}
