/*
 * Holds the page's fields and derives from them, the settings and the server's key list what may
 * be applied or switched. The port travels as text until it parses, and only then reaches the
 * settings and the callback. Whether any key exists decides which access switches are enabled,
 * which caption is shown and whether the snippets ask for a key. Revoking the last key therefore
 * changes settings as well as the key list.
 */
#include <Orvane/developer/DeveloperTabState.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/settings/AppSettings.hpp>

namespace Orvane {

using APIServerKit::APIServer;

DeveloperTabState::DeveloperTabState(AppSettings& settings, APIServerController& server,
                                     std::function<void()> applyServerSettings)
    : settings_(settings), server_(server), applyServerSettings_(std::move(applyServerSettings)) {
  // Fills the port field from the settings, so it is valid to show before the page first calls
  // this itself.
  shown();
}

void DeveloperTabState::shown() { portText = std::to_string(settings_.apiServerPort()); }

bool DeveloperTabState::portIsValid() const { return parsedServerPort(portText).has_value(); }

bool DeveloperTabState::canApplyPort() const {
  const auto port = parsedServerPort(portText);
  // An unreadable port gives false before it is dereferenced. With 1234 stored, typing 1234 gives
  // false and 8080 gives true.
  return port && *port != settings_.apiServerPort();
}

void DeveloperTabState::applyPort() {
  const auto port = parsedServerPort(portText);
  // Invalid text leaves the setting and the field untouched, so the user can go on correcting it.
  if (!port) return;
  settings_.apiServerPort.set(*port);
  if (applyServerSettings_) applyServerSettings_();
}

// With no keys and the setting on, the switch stays enabled until it is turned off; after that it
// needs a key again.
bool DeveloperTabState::bindAllSwitchEnabled() const { return !server_.keys().empty() || settings_.apiServerBindAll(); }

bool DeveloperTabState::requireKeySwitchEnabled() const {
  return !server_.keys().empty() || settings_.apiServerRequireKeyOnLoopback();
}

std::string DeveloperTabState::accessCaption() const {
  if (server_.keys().empty()) return "Create an API key below first: other devices always need one.";
  return "Devices on your network can connect with an API key. The first time, your computer may ask whether "
         "Orvane may accept incoming connections; choose Allow.";
}

void DeveloperTabState::createKey() {
  // A failed creation also hides a key still shown.
  revealedKey = server_.createKey(newKeyName);
  // The name is cleared whether or not a key was made.
  newKeyName.clear();
}

void DeveloperTabState::confirmRevoke() {
  // The record is passed by reference out of the pending field, so the field may be reset only
  // after the revoking has returned.
  if (pendingRevoke) revoke(*pendingRevoke);
  pendingRevoke.reset();
}

void DeveloperTabState::revoke(const APIServerKit::APIKeyRecord& key) {
  server_.revokeKey(key.id);
  // The list is read after the revocation. While another key remains, the access settings stay as
  // they are and the callback is not called.
  if (!server_.keys().empty()) return;
  if (settings_.apiServerBindAll()) settings_.apiServerBindAll.set(false);
  if (settings_.apiServerRequireKeyOnLoopback()) settings_.apiServerRequireKeyOnLoopback.set(false);
  if (applyServerSettings_) applyServerSettings_();
}

DeveloperTabState::StatusLine DeveloperTabState::statusLine(const APIServer::State& state) {
  if (const auto* running = std::get_if<APIServer::Running>(&state)) {
    if (running->host == "0.0.0.0") {
      return {StatusDot::running, "Listening on port " + std::to_string(running->port) + ", on your network"};
    }
    return {StatusDot::running, "Listening on 127.0.0.1:" + std::to_string(running->port)};
  }
  if (const auto* failed = std::get_if<APIServerKit::APIServerError>(&state)) {
    return {StatusDot::failed, failed->description()};
  }
  return {StatusDot::stopped, "Off"};
}

std::string DeveloperTabState::requestsPerClientLabel(std::int64_t perMinute) {
  if (perMinute == 0) return "No limit";
  return std::to_string(perMinute) + " a minute";
}

const std::vector<std::int64_t>& DeveloperTabState::requestsPerClientChoices() {
  static const std::vector<std::int64_t> choices{0, 10, 30, 60, 120, 300, 600};
  return choices;
}

std::vector<ClientSnippet> DeveloperTabState::snippets(const std::optional<std::string>& loadedChatModelID) const {
  ClientSnippetInputs inputs;
  const auto* running = std::get_if<APIServer::Running>(&server_.state());
  // The running port wins because the stored one can differ from what the listener uses at the
  // moment.
  inputs.port = running ? running->port : settings_.apiServerPort();
  // A key is asked for only if one exists and either loopback requires it or the server listens
  // beyond loopback.
  inputs.needsKey =
      !server_.keys().empty() && (settings_.apiServerRequireKeyOnLoopback() || settings_.apiServerBindAll());
  inputs.modelID = loadedChatModelID;
  return clientSnippets(inputs);
}

}  // namespace Orvane
