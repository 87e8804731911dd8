#include <OrvaneCore/desktop/Keychain.hpp>

#include <sys/Folders.hpp>
#include <sys/SecretStore.hpp>

#include <memory>
#include <utility>

namespace OrvaneCore {

namespace {

// The user's secret store for this service, found afresh on every call (the
// type keeps no state between calls). The store's failure becomes ours with
// its status and text.
template <class F>
auto withStore(const std::string& service, F&& operation) {
  try {
    auto store = sys::makeSecretStore(sys::Folders::fromEnvironment(), service);
    return operation(*store);
  } catch (const sys::SecretStoreFailure& failure) {
    // The store's text is already "Secret store error <status>: <message>".
    std::string text = failure.what();
    std::string prefix = "Secret store error " + std::to_string(failure.status()) + ": ";
    std::string message = text.starts_with(prefix) ? text.substr(prefix.size()) : text;
    if (message == "unknown error") message.clear();
    throw Keychain::Failure(static_cast<std::int32_t>(failure.status()), message);
  }
}

}  // namespace

const Keychain Keychain::appService{"com.brisvale.orvane"};

Keychain::Failure::Failure(std::int32_t status, const std::string& systemMessage)
    : status_(status),
      description_("Secret store error " + std::to_string(status) + ": " +
                   (systemMessage.empty() ? std::string("unknown error") : systemMessage)) {}

std::optional<sys::Data> Keychain::read(const std::string& account) const {
  return withStore(service, [&](sys::SecretStore& store) { return store.read(account); });
}

std::optional<std::string> Keychain::readString(const std::string& account) const {
  return withStore(service, [&](sys::SecretStore& store) { return store.readString(account); });
}

void Keychain::write(const sys::Data& value, const std::string& account) const {
  withStore(service, [&](sys::SecretStore& store) { store.write(value, account); });
}

void Keychain::writeString(const std::optional<std::string>& text, const std::string& account) const {
  withStore(service, [&](sys::SecretStore& store) { store.writeString(text, account); });
}

void Keychain::remove(const std::string& account) const {
  withStore(service, [&](sys::SecretStore& store) { store.remove(account); });
}

}  // namespace OrvaneCore
