#include <sys/SecretStore.hpp>

#include <sys/FileSecretStore.hpp>
#include <sys/LibsecretStore.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sys {

namespace {

std::string describe(int status, const std::string& message) {
  return std::string("Keychain error ") + std::to_string(status) + ": " +
         (message.empty() ? std::string("unknown error") : message);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUTF8(std::string_view bytes) {
  size_t i = 0, n = bytes.size();
  while (i < n) {
    unsigned c = static_cast<unsigned char>(bytes[i]);
    size_t len;
    unsigned min;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      min = 0x80;
      c &= 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      min = 0x800;
      c &= 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      min = 0x10000;
      c &= 0x07;
    } else {
      return false;
    }
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      c = (c << 6) | (next & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

SecretStoreFailure::SecretStoreFailure(int status, const std::string& message)
    : std::runtime_error(describe(status, message)), status_(status) {}

void SecretStore::checkAccount(const std::string& account) {
  if (!isValidUTF8(account)) throw SecretStoreFailure(EINVAL, "the account name is not valid UTF-8");
}

std::optional<std::string> SecretStore::readString(const std::string& account) {
  auto bytes = read(account);
  if (!bytes || !isValidUTF8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void SecretStore::writeString(const std::optional<std::string>& text, const std::string& account) {
  if (!text || text->empty()) {
    remove(account);
    return;
  }
  write(Data(text->begin(), text->end()), account);
}

std::unique_ptr<SecretStore> makeSecretStore(const Folders& folders, const std::string& service) {
  const char* choice = std::getenv("ORVANE_SECRET_STORE");
  bool forceFile = choice && std::strcmp(choice, "file") == 0;
  if (!forceFile) {
    if (auto keyring = LibsecretStore::connect(service)) return keyring;
  }
  return std::make_unique<FileSecretStore>(folders.secretsFolder(), service);
}

}  // namespace sys
