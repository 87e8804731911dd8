/*
 * Converts a model pick to and from a JSON object whose single key names the case, and hashes
 * picks. Only the library case carries data, an identifier and an optional variant, inside the
 * inner object; the other two write an empty one, as in {"sameAsChat":{}}.
 */
#include "OrvaneCore/models/ModelChoice.hpp"

namespace OrvaneCore {

JSON toJSON(const ModelChoice& choice, const JSONEncoder& encoder) {
  JSON inner = JSON::object();
  if (choice.kind == ModelChoice::Kind::library) {
    encoder.put(inner, "id", choice.id);
    encoder.put(inner, "variant", choice.variant);
  }
  JSON object = JSON::object();
  switch (choice.kind) {
    case ModelChoice::Kind::library: object[encoder.key("library")] = inner; break;
    case ModelChoice::Kind::appleFoundation: object[encoder.key("appleFoundation")] = inner; break;
    case ModelChoice::Kind::sameAsChat: object[encoder.key("sameAsChat")] = inner; break;
  }
  return object;
}

void fromJSON(const JSON& json, const JSONDecoder& decoder, ModelChoice& choice) {
  if (!json.is_object()) throw DecodingError::typeMismatch("Expected to decode ModelChoice from an object.");
  const JSON* library = decoder.find(json, "library");
  const JSON* apple = decoder.find(json, "appleFoundation");
  const JSON* same = decoder.find(json, "sameAsChat");
  // Counts keys, not usable values: a recognised key holding null still counts as present, then
  // fails the object test below.
  int present = (library != nullptr) + (apple != nullptr) + (same != nullptr);
  if (present != 1) throw DecodingError::typeMismatch("Invalid number of keys found, expected one.");

  // Exactly one pointer is set by now, so the order of this chain does not matter. Members inside
  // the two cases without data are ignored.
  const JSON* inner = library ? library : apple ? apple : same;
  if (!inner->is_object()) throw DecodingError::typeMismatch("Expected an object for the choice's case.");
  if (library) {
    choice = ModelChoice::library(decoder.field<std::string>(*inner, "id"),
                                  decoder.optionalField<std::string>(*inner, "variant"));
  } else if (apple) {
    choice = ModelChoice::appleFoundation();
  } else {
    choice = ModelChoice::sameAsChat();
  }
}

}  // namespace OrvaneCore

std::size_t std::hash<OrvaneCore::ModelChoice>::operator()(const OrvaneCore::ModelChoice& c) const noexcept {
  std::size_t h = static_cast<std::size_t>(c.kind);
  // Equality ignores the identifier and variant outside the library case, so the hash must skip
  // them too, or equal picks could hash differently.
  if (c.kind == OrvaneCore::ModelChoice::Kind::library) {
    h = h * 31 + std::hash<std::string>{}(c.id);
    // Adding 1 keeps a variant whose text hashes to 0 apart from no variant.
    h = h * 31 + (c.variant ? std::hash<std::string>{}(*c.variant) + 1 : 0);
  }
  return h;
}
