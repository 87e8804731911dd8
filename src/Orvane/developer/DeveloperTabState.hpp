// The developer page's own state and rules, apart from how it is drawn: the
// port field, the key-dependent switches, creating a key (shown once) and
// revoking one, the status line and the client snippets. Every change that
// concerns the server goes through `applyServerSettings`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <APIServerKit/keys/APIKeyRecord.hpp>
#include <APIServerKit/server/APIServer.hpp>

#include <Orvane/developer/ClientSnippets.hpp>

namespace Orvane {

class AppSettings;
class APIServerController;

class DeveloperTabState {
 public:
  enum class StatusDot { running, failed, stopped };
  struct StatusLine {
    StatusDot dot = StatusDot::stopped;
    std::string text;
    bool operator==(const StatusLine&) const = default;
  };

  DeveloperTabState(AppSettings& settings, APIServerController& server, std::function<void()> applyServerSettings);

  std::string portText;
  std::string newKeyName;
  std::optional<std::string> revealedKey;  // the plain key just created, until "Done"
  std::optional<APIServerKit::APIKeyRecord> pendingRevoke;

  // The page is shown: the field shows the stored port again.
  void shown();
  bool portIsValid() const;
  // "Apply": a valid port that differs from the stored one.
  bool canApplyPort() const;
  // "Apply" and Return: a valid port is stored and handed on, even an equal one.
  void applyPort();

  // The two switches that need a key can always be turned off.
  bool bindAllSwitchEnabled() const;
  bool requireKeySwitchEnabled() const;
  std::string accessCaption() const;

  void createKey();
  void confirmRevoke();
  void cancelRevoke() { pendingRevoke.reset(); }
  // Revoking the last key also turns off what needs one.
  void revoke(const APIServerKit::APIKeyRecord& key);

  static StatusLine statusLine(const APIServerKit::APIServer::State& state);
  static std::string requestsPerClientLabel(std::int64_t perMinute);
  static const std::vector<std::int64_t>& requestsPerClientChoices();

  // The snippets for the running port (else the stored one) and the loaded
  // chat model, with a key placeholder when one is needed.
  std::vector<ClientSnippet> snippets(const std::optional<std::string>& loadedChatModelID) const;

 private:
  AppSettings& settings_;
  APIServerController& server_;
  std::function<void()> applyServerSettings_;
};

}  // namespace Orvane
