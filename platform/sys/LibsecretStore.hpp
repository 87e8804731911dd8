// Secrets in the Secret Service (the desktop keyring) through libsecret: one
// item per account, with the attributes "service" and "account".
#pragma once

#include <sys/SecretStore.hpp>

#include <memory>

namespace sys {

class LibsecretStore final : public SecretStore {
 public:
  // Nothing when no Secret Service runs on the session bus.
  static std::unique_ptr<LibsecretStore> connect(const std::string& service = appService);

  std::optional<Data> read(const std::string& account) override;
  void write(const Data& value, const std::string& account) override;
  void remove(const std::string& account) override;

 private:
  explicit LibsecretStore(std::string service) : service_(std::move(service)) {}
  std::string service_;
};

}  // namespace sys
