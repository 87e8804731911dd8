// Chat records use the shared identifier type; in the database an identifier
// is its upper-case text.
#pragma once

#include <OrvaneCore/ids/UUID.hpp>

#include <sql/Value.hpp>

namespace ChatKit {

using OrvaneCore::UUID;

}  // namespace ChatKit

// Identifiers are bound and read as their upper-case text; a column whose text
// is not an identifier fails the read.
template <>
struct sql::ValueTraits<OrvaneCore::UUID> {
  static sql::Value toValue(const OrvaneCore::UUID& id) { return id.uuidString(); }
  static OrvaneCore::UUID fromValue(const sql::Value& v) {
    auto id = OrvaneCore::UUID::parse(ValueTraits<std::string>::fromValue(v));
    if (!id) throw sql::DecodeError("text is not a UUID");
    return *id;
  }
};
