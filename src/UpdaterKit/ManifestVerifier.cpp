/*
 * Checks a detached Ed25519 signature over the raw manifest bytes with libsodium, then decodes
 * them and compares the schema version. verifiedManifest throws at the first step that fails, so
 * the order decides which error is reported. Decoder errors, whatever standard exception they
 * arrive as, become undecodable.
 */
#include "UpdaterKit/ManifestVerifier.hpp"

#include <sodium.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <EngineKit/EngineJSON.hpp>
#include <textcoding/Base64.hpp>

#ifndef ORVANE_ENGINE_MANIFEST_KEY
#define ORVANE_ENGINE_MANIFEST_KEY ""
#endif

namespace UpdaterKit {

namespace {

using Signature = std::array<std::uint8_t, crypto_sign_BYTES>;

bool sodiumReady() {
  // sodium_init gives 1 when the library was already set up, so only a negative result is a
  // failure. The static runs it once, even with several threads calling.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The signature file to its 64 bytes: taken raw at exactly that length,
// otherwise read as Base64 text with white space trimmed from both ends.
std::optional<Signature> signatureBytes(std::string_view file) {
  Signature out{};
  // Base64 text of 64 bytes takes 88 characters with padding, or 86 without, so the length alone
  // tells the two forms apart.
  if (file.size() == out.size()) {
    std::copy(file.begin(), file.end(), out.begin());
    return out;
  }
  constexpr std::string_view blanks = " \t\n\r\v\f";
  const auto first = file.find_first_not_of(blanks);
  if (first == std::string_view::npos) return std::nullopt;
  const auto last = file.find_last_not_of(blanks);
  auto decoded = textcoding::base64Decode(file.substr(first, last - first + 1));
  if (!decoded || decoded->size() != out.size()) return std::nullopt;
  std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

// An error that knows its place in the document gets the key path put in front.
std::string decodingErrorText(const OrvaneCore::DecodingError& e) {
  if (const auto* keyed = dynamic_cast<const EngineKit::KeyedDecodingError*>(&e))
    return keyed->keyPath() + ": " + keyed->description();
  return e.description();
}

}  // namespace

ManifestVerifier::ManifestVerifier() {
  constexpr std::string_view builtIn = ORVANE_ENGINE_MANIFEST_KEY;
  if (!builtIn.empty()) *this = fromBase64(builtIn);
}

ManifestVerifier ManifestVerifier::fromBase64(std::string_view keyText) {
  auto bytes = textcoding::base64Decode(keyText);
  if (!bytes) throw ManifestError::signatureInvalid();
  if (bytes->size() != crypto_sign_PUBLICKEYBYTES)
    throw std::invalid_argument("The key is not a 32-byte Ed25519 public key.");
  PublicKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return ManifestVerifier(key);
}

EngineManifest ManifestVerifier::verifiedManifest(std::string_view manifest,
                                                  std::optional<std::string_view> signature) const {
  if (!signature || signature->empty()) throw ManifestError::signatureMissing();
  const auto sig = signatureBytes(*signature);
  // The call below dereferences both the signature and the key, so both must be present by then.
  if (!sig || !publicKey_ || !sodiumReady()) throw ManifestError::signatureInvalid();
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(),
                                  publicKey_->data()) != 0)
    throw ManifestError::signatureInvalid();

  // Only bytes that carry the maker's signature are parsed.
  EngineManifest decoded;
  try {
    decoded = decoder_(manifest);
  } catch (const OrvaneCore::DecodingError& e) {
    throw ManifestError::undecodable(decodingErrorText(e));
  } catch (const std::exception& e) {
    throw ManifestError::undecodable(e.what());
  }
  // An exact match is required: a validly signed manifest of a lower or a higher schema is refused
  // as well.
  if (decoded.schemaVersion != EngineManifest::supportedSchemaVersion)
    throw ManifestError::unsupportedSchema(decoded.schemaVersion);
  return decoded;
}

}  // namespace UpdaterKit
