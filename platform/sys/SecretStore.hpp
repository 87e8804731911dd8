// The application's secrets (the Hugging Face token, the local server's API
// keys, web-search keys), one item per account name under one service name.
// Two stores share this interface: the Secret Service through libsecret where
// a keyring runs, else a file readable only by the user. Values are opaque
// bytes and are never written to a log or an error message.
#pragma once

#include <sys/Folders.hpp>
#include <sys/SettingValue.hpp>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace sys {

// The error of every failing operation: `status` is the errno of the file
// store or the GLib error code of the Secret Service.
class SecretStoreFailure : public std::runtime_error {
 public:
  SecretStoreFailure(int status, const std::string& message);
  int status() const { return status_; }
  bool operator==(const SecretStoreFailure& other) const { return status_ == other.status_; }

 private:
  int status_;
};

class SecretStore {
 public:
  static constexpr const char* appService = "com.brisvale.orvane";
  struct Account {
    static constexpr const char* huggingFaceToken = "hf-token";
    static constexpr const char* apiServerKeys = "api-server-keys";
  };

  virtual ~SecretStore() = default;

  // Nothing when there is no such item.
  virtual std::optional<Data> read(const std::string& account) = 0;
  // Creates the item or replaces its value; never makes a second item.
  virtual void write(const Data& value, const std::string& account) = 0;
  // Removing an item that does not exist succeeds.
  virtual void remove(const std::string& account) = 0;

  // Nothing when there is no item or its bytes are not valid UTF-8.
  std::optional<std::string> readString(const std::string& account);
  // Nothing or an empty text removes the item.
  void writeString(const std::optional<std::string>& text, const std::string& account);

 protected:
  // Account names are text: one that is not valid UTF-8 fails with the
  // store's own error (EINVAL) before the keyring or the file sees it.
  static void checkAccount(const std::string& account);
};

// The Secret Service when one answers on the session bus, else the file store
// in folders.secretsFolder(). The environment variable ORVANE_SECRET_STORE set
// to "file" forces the file store (tests use it so they never need a keyring).
std::unique_ptr<SecretStore> makeSecretStore(const Folders& folders,
                                             const std::string& service = SecretStore::appService);

}  // namespace sys
