// A stored API key of the local server: its id, the user's name for it, the
// SHA-256 of the key as hex, the prefix the settings show, and its dates. The
// key itself is never stored.
#pragma once

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <optional>
#include <string>

namespace APIServerKit {

struct APIKeyRecord {
  std::string id;  // upper-case UUID text
  std::string name;
  std::string hash;    // 64 lower-case hex digits
  std::string prefix;  // "orvane-" and the key's first four hex digits
  OrvaneCore::Date createdAt{};
  std::optional<OrvaneCore::Date> lastUsedAt;

  bool operator==(const APIKeyRecord&) const = default;
};

OrvaneCore::JSON toJSON(const APIKeyRecord& record, const OrvaneCore::JSONEncoder& e);
void fromJSON(const OrvaneCore::JSON& j, const OrvaneCore::JSONDecoder& d, APIKeyRecord& record);

}  // namespace APIServerKit

template <>
struct std::hash<APIServerKit::APIKeyRecord> {
  std::size_t operator()(const APIServerKit::APIKeyRecord& r) const noexcept;
};
