// Signed engines manifests for the tests: a key pair made here with
// libsodium, documents built from small pieces, and signatures over them.
#pragma once

#include <sodium.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <UpdaterKit/ManifestVerifier.hpp>
#include <textcoding/Base64.hpp>

namespace UpdaterKit::fixtures {

struct SigningKey {
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> publicKey{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secretKey{};

  SigningKey() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium did not start");
    crypto_sign_keypair(publicKey.data(), secretKey.data());
  }

  // The 64 raw signature bytes over `bytes`.
  std::string rawSignature(std::string_view bytes) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secretKey.data());
    return sig;
  }
  // The signature file as the server publishes it: Base64 text.
  std::string signature(std::string_view bytes) const {
    const auto raw = rawSignature(bytes);
    return textcoding::base64Encode(std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }
  std::string publicKeyText() const { return textcoding::base64Encode(publicKey); }
  ManifestVerifier verifier() const { return ManifestVerifier(publicKey); }
};

// A release object; `extra` adds members (starting with a comma).
inline std::string manifestRelease(std::string_view version, std::string_view channel = "stable",
                                   std::string_view extra = "") {
  return std::string(R"({"version": ")") + std::string(version) + R"(", "channel": ")" + std::string(channel) +
         R"(", "archive": {"url": "https://example.invalid/e.tar.gz", "size_bytes": 10, "sha256": "ab"})" +
         std::string(extra) + "}";
}

// An engine object with its releases (comma-separated release objects).
inline std::string manifestEngine(std::string_view releases, std::string_view apiMember = R"("engineAPI": 1)") {
  return std::string(R"({"display_name": "Engine", )") + std::string(apiMember) + R"(, "releases": [)" +
         std::string(releases) + "]}";
}

// A whole document; `engines` is the inside of the "engines" object.
inline std::string manifestDocument(std::string_view engines, std::string_view generatedAt = "2026-03-01T10:00:00Z",
                                    int schema = 1) {
  return R"({"schema_version": )" + std::to_string(schema) + R"(, "generated_at": ")" + std::string(generatedAt) +
         R"(", "engines": {)" + std::string(engines) + "}}";
}

}  // namespace UpdaterKit::fixtures
