/*
 * Picks the keyring or the file as the home of secrets, and layers UTF-8 text over the byte-level
 * read, write and remove that a concrete store supplies. A failure is thrown with its status
 * number inside the message, while an absent item is an empty optional.
 */
#include <sys/SecretStore.hpp>

#include <sys/FileSecretStore.hpp>
#include <sys/LibsecretStore.hpp>

#include <textcoding/UTF8.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace sys {

namespace {

std::string describe(int status, const std::string& message) {
  return std::string("Secret store error ") + std::to_string(status) + ": " +
         (message.empty() ? std::string("unknown error") : message);
}

}  // namespace

SecretStoreFailure::SecretStoreFailure(int status, const std::string& message)
    : std::runtime_error(describe(status, message)), status_(status) {}

void SecretStore::checkAccount(const std::string& account) {
  if (!textcoding::isValidUTF8(account)) throw SecretStoreFailure(EINVAL, "the account name is not valid UTF-8");
}

std::optional<std::string> SecretStore::readString(const std::string& account) {
  auto bytes = read(account);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  // Bytes that are not text look the same to the caller as a missing item; read() tells the two
  // apart.
  if (!textcoding::isValidUTF8(text)) return std::nullopt;
  return text;
}

void SecretStore::writeString(const std::optional<std::string>& text, const std::string& account) {
  // Storing "" therefore leaves no item behind, and a later readString gives nothing rather than
  // "".
  if (!text || text->empty()) {
    remove(account);
    return;
  }
  write(Data(text->begin(), text->end()), account);
}

std::unique_ptr<SecretStore> makeSecretStore(const Folders& folders, const std::string& service) {
  const char* choice = std::getenv("ORVANE_SECRET_STORE");
  // The comparison is exact and case-sensitive: "File" or an unset variable still tries the
  // keyring first.
  bool forceFile = choice && std::strcmp(choice, "file") == 0;
  if (!forceFile) {
    if (auto keyring = LibsecretStore::connect(service)) return keyring;
  }
  return std::make_unique<FileSecretStore>(folders.secretsFolder(), service);
}

}  // namespace sys
