// Proves that an engines manifest was signed with the maker's Ed25519 key and
// only then reads it: the only way into an EngineManifest for the rest of the
// application. An immutable value, safe to share between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <functional>
#include <string_view>

#include "UpdaterKit/EngineManifest.hpp"
#include "UpdaterKit/ManifestError.hpp"

namespace UpdaterKit {

class ManifestVerifier {
 public:
  using PublicKey = std::array<std::uint8_t, 32>;
  // Reads verified bytes into a manifest; EngineManifest::decode unless a
  // test puts another in place.
  using Decoder = std::function<EngineManifest(std::string_view)>;

  // The maker's key compiled into the build. A build made without one holds
  // no key, and every manifest is then refused as signatureInvalid.
  // Throws ManifestError::signatureInvalid when the built-in text is not a
  // Base64 key.
  ManifestVerifier();
  // The key as standard Base64 text of its 32 bytes. Throws
  // ManifestError::signatureInvalid when it is not Base64, and
  // std::invalid_argument when the bytes are not an Ed25519 public key.
  static ManifestVerifier fromBase64(std::string_view keyText);
  explicit ManifestVerifier(const PublicKey& key) : publicKey_(key) {}

  const std::optional<PublicKey>& publicKey() const { return publicKey_; }

  ManifestVerifier withDecoder(Decoder decoder) const {
    ManifestVerifier copy = *this;
    copy.decoder_ = std::move(decoder);
    return copy;
  }

  // Checks the signature over the bytes exactly as given, then reads them
  // and checks the schema. Throws ManifestError (signatureMissing,
  // signatureInvalid, undecodable or unsupportedSchema) and nothing else.
  // `signature` is the signature file: 64 raw bytes, or Base64 text of them.
  EngineManifest verifiedManifest(std::string_view manifest, std::optional<std::string_view> signature) const;

 private:
  std::optional<PublicKey> publicKey_;
  Decoder decoder_ = &EngineManifest::decode;
};

}  // namespace UpdaterKit
