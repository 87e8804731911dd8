#include <Orvane/telemetry/KnownSecrets.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/telemetry/TelemetryFlow.hpp>

namespace Orvane {

std::vector<std::string> knownSecrets(const OrvaneCore::Keychain& keychain,
                                      const std::vector<DocKit::WebSearchSource>& webSearchChain) {
  std::vector<std::string> accounts{OrvaneCore::Keychain::Account::huggingFaceToken};
  for (const auto& source : webSearchChain) accounts.push_back(source.keyIdentifier());
  std::vector<std::string> secrets;
  for (const auto& account : accounts) {
    try {
      if (auto text = keychain.readString(account)) secrets.push_back(std::move(*text));
    } catch (...) {
      // An unreadable item adds nothing, and is not worth a word.
    }
  }
  return secrets;
}

std::vector<std::string> TelemetryFlow::knownSecrets() const {
  // Without the hook the stored ones still stay out of every report.
  return state_.services().hooks.redactionSecrets ? state_.services().hooks.redactionSecrets() : storedSecrets();
}

std::vector<std::string> TelemetryFlow::storedSecrets() const {
  return Orvane::knownSecrets(OrvaneCore::Keychain::appService, state_.settings().webSearchChain());
}

}  // namespace Orvane
