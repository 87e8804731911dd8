// Secrets in a file readable only by the user: "secrets.json" (mode 0600) in a
// folder of mode 0700, the values base64-encoded under service and account.
// Used where no Secret Service runs. Safe between threads and processes.
#pragma once

#include <sys/SecretStore.hpp>

#include <filesystem>
#include <map>
#include <mutex>

namespace sys {

class FileSecretStore final : public SecretStore {
 public:
  // Creates the folder when missing and narrows the modes of an existing
  // folder or file that are wider than 0700 / 0600.
  FileSecretStore(std::filesystem::path folder, std::string service = appService);

  std::optional<Data> read(const std::string& account) override;
  void write(const Data& value, const std::string& account) override;
  void remove(const std::string& account) override;

  std::filesystem::path file() const { return folder_ / "secrets.json"; }

 private:
  using Items = std::map<std::string, std::map<std::string, std::string>>;  // service -> account -> base64
  Items load();
  void save(const Items& items);
  void secureFolder();

  std::filesystem::path folder_;
  std::string service_;
  std::mutex mutex_;
};

}  // namespace sys
