// The application's secrets (the Hugging Face token, the local server's API
// keys, one key per web-search service): generic items identified by one
// service name and one account name per secret, kept in the user's secret
// store. Values are opaque bytes; the text forms store UTF-8.
#pragma once

#include <sys/SettingValue.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace OrvaneCore {

struct Keychain {
  std::string service;

  // The instance every caller in the application uses.
  static const Keychain appService;

  struct Account {
    static constexpr const char* huggingFaceToken = "hf-token";
    static constexpr const char* apiServerKeys = "api-server-keys";
  };

  // The error of every failing operation, with the status of the store call
  // that failed. Equal and hashed by status.
  class Failure : public std::exception {
   public:
    // `systemMessage` empty: the store has no text for the status.
    explicit Failure(std::int32_t status, const std::string& systemMessage = {});
    std::int32_t status() const { return status_; }
    // "Secret store error <status>: <the store's message or "unknown error">".
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }
    bool operator==(const Failure& other) const { return status_ == other.status_; }

   private:
    std::int32_t status_;
    std::string description_;
  };

  // Nothing when there is no such item.
  std::optional<sys::Data> read(const std::string& account) const;
  // Nothing when there is no item or its bytes are not valid UTF-8.
  std::optional<std::string> readString(const std::string& account) const;
  // Creates the item when needed, else replaces its value.
  void write(const sys::Data& value, const std::string& account) const;
  // Nothing or an empty text removes the item.
  void writeString(const std::optional<std::string>& text, const std::string& account) const;
  // Removing an item that does not exist succeeds. ("delete" in C++ is taken.)
  void remove(const std::string& account) const;
};

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::Keychain::Failure> {
  std::size_t operator()(const OrvaneCore::Keychain::Failure& f) const noexcept {
    return std::hash<std::int32_t>{}(f.status());
  }
};
