// The user's stored secrets that every outgoing report must leave out: the
// Hugging Face token, then the key of each web-search source of the chain in
// chain order, enabled or not. Missing, unreadable and non-UTF-8 items are
// skipped silently; neither trimming nor removing duplicates happens here
// (the redactor does both).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <DocKit/WebSearchSource.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>

namespace Orvane {

// Reads stored secrets by account name: the user's secret store in the
// program, a fixed set in tests.
class SecretSource {
 public:
  virtual ~SecretSource() = default;
  // Nothing when there is no such item; throws when the store cannot be read.
  virtual std::optional<std::string> readString(const std::string& account) const = 0;
};

// The items of one service in the user's secret store.
class KeychainSecrets final : public SecretSource {
 public:
  explicit KeychainSecrets(OrvaneCore::Keychain keychain) : keychain_(std::move(keychain)) {}
  std::optional<std::string> readString(const std::string& account) const override {
    return keychain_.readString(account);
  }

 private:
  OrvaneCore::Keychain keychain_;
};

std::vector<std::string> knownSecrets(const SecretSource& source,
                                      const std::vector<DocKit::WebSearchSource>& webSearchChain);

}  // namespace Orvane
