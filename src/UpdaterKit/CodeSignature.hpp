// Build signatures: a signed engine build carries at its top a file list
// "CodeSignature.json" (every regular file's relative path with its SHA-256,
// every symbolic link with its target) and beside it "CodeSignature.sig", the
// signer's Ed25519 public key and the signature over the list's exact bytes
// (both Base64, keys "public_key" and "signature"). A build verifies when the
// signature holds and the folder holds exactly what the list names. The
// signer is known by its identifier: the first ten characters of the
// upper-case base32 form of the SHA-256 of its public key.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace UpdaterKit::CodeSignature {

inline constexpr std::string_view listFileName = "CodeSignature.json";
inline constexpr std::string_view signatureFileName = "CodeSignature.sig";

// Why a check failed.
struct Failure : std::exception {
  enum class Case { invalid, requirementFailed, unsigned_ };
  Case kind = Case::invalid;
  std::string message;               // invalid: why
  std::optional<std::string> found;  // requirementFailed: the signer found

  static Failure invalid(std::string why) { return {Case::invalid, std::move(why), {}}; }
  static Failure requirementFailed(std::optional<std::string> found) {
    return {Case::requirementFailed, {}, std::move(found)};
  }
  static Failure unsignedCode() { return {Case::unsigned_, {}, {}}; }

  Failure(Case k, std::string m, std::optional<std::string> f) : kind(k), message(std::move(m)), found(std::move(f)) {}
  const char* what() const noexcept override { return message.c_str(); }
  bool operator==(const Failure& o) const { return kind == o.kind && message == o.message && found == o.found; }
};

// Exactly ten characters of A-Z and 0-9.
bool isWellFormed(std::string_view identifier);
// The identifier of an Ed25519 public key.
std::string identifier(std::span<const std::uint8_t, 32> publicKey);

// Checks the build in `folder` and gives its signer's identifier. With an
// `expected` signer, a valid signature by any other key is requirementFailed.
// Throws Failure and nothing else.
std::optional<std::string> verify(const std::filesystem::path& folder, const std::optional<std::string>& expected);

// The signer of the running program: there is none on Linux.
inline std::optional<std::string> runningTeamIdentifier() { return std::nullopt; }

}  // namespace UpdaterKit::CodeSignature
