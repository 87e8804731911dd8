/*
 * Turns an error into its log form, adding the text or the number only for the kinds that carry
 * one.
 */
#include "UpdaterKit/ManifestError.hpp"

namespace UpdaterKit {

std::string ManifestError::logText() const {
  switch (kind) {
    case Kind::undecodable: return "undecodable(\"" + text + "\")";
    case Kind::unsupportedSchema: return "unsupportedSchema(" + std::to_string(number) + ")";
    case Kind::http: return "http(status: " + std::to_string(number) + ")";
    case Kind::transport: return "transport(\"" + text + "\")";
    case Kind::signatureMissing: return "signatureMissing";
    case Kind::signatureInvalid: return "signatureInvalid";
    case Kind::olderThanAccepted: return "olderThanAccepted";
    case Kind::offline: return "offline";
  }
  // Reached only if `kind` holds a value outside the enumeration.
  return {};
}

}  // namespace UpdaterKit
