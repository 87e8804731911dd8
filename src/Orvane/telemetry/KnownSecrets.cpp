#include <Orvane/telemetry/KnownSecrets.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>

namespace Orvane {

std::vector<std::string> knownSecrets(const SecretSource& source,
                                      const std::vector<DocKit::WebSearchSource>& webSearchChain) {
  std::vector<std::string> accounts{OrvaneCore::Keychain::Account::huggingFaceToken};
  for (const auto& source : webSearchChain) accounts.push_back(source.keyIdentifier());
  std::vector<std::string> secrets;
  for (const auto& account : accounts) {
    try {
      if (auto text = source.readString(account)) secrets.push_back(std::move(*text));
    } catch (...) {
      // An unreadable item adds nothing, and is not worth a word.
    }
  }
  return secrets;
}

std::vector<std::string> TelemetryFlow::knownSecrets() const {
  // Without a source the stored ones still stay out of every report.
  const auto& services = state_.services();
  if (services.secrets) return Orvane::knownSecrets(*services.secrets, state_.settings().webSearchChain());
  return Orvane::knownSecrets(KeychainSecrets(OrvaneCore::Keychain::appService), state_.settings().webSearchChain());
}

}  // namespace Orvane
