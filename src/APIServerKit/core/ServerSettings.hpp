// The local server's whole configuration, as its owner hands it over on every
// read: where the listener binds, when a key is demanded, automatic loading,
// aliases, allowed web origins, the headless agent switches and the
// per-client request limit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace APIServerKit {

enum class BindMode { loopback, allInterfaces };

// "loopback" / "allInterfaces"; parsing is exact and case-sensitive.
std::string_view bindModeText(BindMode mode);
std::optional<BindMode> parseBindMode(std::string_view text);
// The listen address: "127.0.0.1" or "0.0.0.0".
std::string_view bindHost(BindMode mode);

struct ServerSettings {
  static constexpr std::int64_t defaultPort = 1234;

  BindMode bind = BindMode::loopback;
  std::int64_t port = defaultPort;
  bool requireKeyOnLoopback = false;
  bool autoLoad = true;
  std::map<std::string, std::string> aliases;
  std::vector<std::string> corsOrigins;
  bool headlessAgentEnabled = false;
  std::set<std::string> headlessElevatedKeyIDs;
  std::int64_t requestsPerMinute = 0;

  // Every request must present a key when the server listens on every
  // interface, or when the owner asks for one on loopback too.
  bool requiresKey() const { return bind == BindMode::allInterfaces || requireKeyOnLoopback; }

  bool operator==(const ServerSettings&) const = default;
};

}  // namespace APIServerKit

template <>
struct std::hash<APIServerKit::ServerSettings> {
  std::size_t operator()(const APIServerKit::ServerSettings& s) const noexcept;
};
