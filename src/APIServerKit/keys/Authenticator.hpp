// The keys and the rule that apply to one request: finds the key a request
// presents ("Authorization: Bearer" or "x-api-key") and compares its SHA-256
// with every stored hash over all bytes, without stopping early.
#pragma once

#include <APIServerKit/keys/APIKeyRecord.hpp>

#include <http/Headers.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace APIServerKit {

struct Authenticator {
  std::vector<APIKeyRecord> records;
  bool required = false;

  struct Outcome {
    enum class Kind { allowed, denied };
    Kind kind = Kind::allowed;
    std::optional<std::string> keyID;  // allowed: the key's id, if one matched
    std::string message;               // denied: why

    static Outcome allowed(std::optional<std::string> keyID = std::nullopt) { return {Kind::allowed, keyID, {}}; }
    static Outcome denied(std::string message) { return {Kind::denied, std::nullopt, std::move(message)}; }
    bool operator==(const Outcome&) const = default;
  };

  static constexpr std::string_view missingKeyMessage =
      "Missing API key. Send it as \"Authorization: Bearer <key>\" or \"x-api-key: <key>\".";
  static constexpr std::string_view invalidKeyMessage = "Invalid API key.";

  static std::optional<std::string> presentedKey(const http::Headers& headers);
  Outcome authenticate(const http::Headers& headers) const;
};

// Removes tabs and Unicode space separators (not line breaks) at both ends of
// UTF-8 text.
std::string_view trimWhiteSpace(std::string_view text);

}  // namespace APIServerKit
