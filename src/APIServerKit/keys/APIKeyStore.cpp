/*
 * Makes new API keys, hashes them, and keeps the record list as one JSON text in the keychain.
 * generate returns the record beside the plain key but saves neither; the caller has to add the
 * record to the list and pass the whole list to save, which replaces the stored text.
 */
#include <APIServerKit/keys/APIKeyStore.hpp>

#include <OrvaneCore/ids/UUID.hpp>

#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace APIServerKit {

namespace {

void secureRandom(std::uint8_t* out, std::size_t count) {
  std::size_t filled = 0;
  while (filled < count) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from the bytes already filled.
    ssize_t n = ::getrandom(out + filled, count - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace

SHA256Digest sha256(std::string_view bytes) {
  SHA256Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  return digest;
}

std::string hexString(const SHA256Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (auto b : digest) {
    // High half first: the byte 0x4f becomes "4f".
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string APIKeyStore::hashKey(std::string_view key) { return hexString(sha256(key)); }

std::pair<APIKeyRecord, std::string> APIKeyStore::generate(const std::string& name) {
  std::array<std::uint8_t, 24> bytes{};
  secureRandom(bytes.data(), bytes.size());
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  bytes.fill(0);
  std::string key = "orvane-" + hex;
  APIKeyRecord record;
  record.id = OrvaneCore::UUID::random().uuidString();
  record.name = name;
  // The hash covers the whole key, "orvane-" included, so a client must present it with that
  // prefix to match.
  record.hash = hashKey(key);
  record.prefix = "orvane-" + hex.substr(0, 4);
  record.createdAt = std::chrono::system_clock::now();
  return {std::move(record), std::move(key)};
}

std::vector<APIKeyRecord> APIKeyStore::load() const {
  auto data = keychain.read(account);
  if (!data) return {};
  std::string text(data->begin(), data->end());
  // Must stay the counterpart of the snake-case encoder in save, since both settle the member
  // names.
  return OrvaneCore::makeSnakeCaseJSONDecoder().decode<std::vector<APIKeyRecord>>(text);
}

void APIKeyStore::save(const std::vector<APIKeyRecord>& records) const {
  if (records.empty()) return keychain.remove(account);
  std::string text = OrvaneCore::makeSnakeCaseJSONEncoder().encode(records);
  keychain.write(sys::Data(text.begin(), text.end()), account);
}

}  // namespace APIServerKit
