// Where the local server's key list lives (one secret-store item holding the
// JSON array of records), and how a new key is made and hashed.
#pragma once

#include <APIServerKit/keys/APIKeyRecord.hpp>

#include <OrvaneCore/desktop/Keychain.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace APIServerKit {

using SHA256Digest = std::array<std::uint8_t, 32>;

SHA256Digest sha256(std::string_view bytes);
// Lower-case hex, two digits per byte.
std::string hexString(const SHA256Digest& digest);

struct APIKeyStore {
  OrvaneCore::Keychain keychain = OrvaneCore::Keychain::appService;
  std::string account = OrvaneCore::Keychain::Account::apiServerKeys;

  // A new record and its key ("orvane-" and 48 lower-case hex digits from the
  // system's secure random source). Stores nothing.
  static std::pair<APIKeyRecord, std::string> generate(const std::string& name);
  static std::string hashKey(std::string_view key);

  // The stored list; empty when there is no item. Throws Keychain::Failure
  // or OrvaneCore::DecodingError.
  std::vector<APIKeyRecord> load() const;
  // An empty list removes the item. Throws Keychain::Failure.
  void save(const std::vector<APIKeyRecord>& records) const;
};

}  // namespace APIServerKit
