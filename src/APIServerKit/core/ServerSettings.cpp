/*
 * Converts the bind mode to its text, back again and to a listening address, and hashes the
 * settings.
 */
#include <APIServerKit/core/ServerSettings.hpp>

#include <OrvaneCore/coding/Hashing.hpp>

namespace APIServerKit {

std::string_view bindModeText(BindMode mode) { return mode == BindMode::loopback ? "loopback" : "allInterfaces"; }

// Reverses bindModeText, so the two need the same spellings; the match is case-sensitive.
std::optional<BindMode> parseBindMode(std::string_view text) {
  if (text == "loopback") return BindMode::loopback;
  if (text == "allInterfaces") return BindMode::allInterfaces;
  return std::nullopt;
}

std::string_view bindHost(BindMode mode) { return mode == BindMode::loopback ? "127.0.0.1" : "0.0.0.0"; }

}  // namespace APIServerKit

std::size_t std::hash<APIServerKit::ServerSettings>::operator()(const APIServerKit::ServerSettings& s) const noexcept {
  // The key IDs are folded into one value first, starting from their number.
  std::size_t elevated = s.headlessElevatedKeyIDs.size();
  for (const auto& id : s.headlessElevatedKeyIDs) OrvaneCore::hashCombine(elevated, std::hash<std::string>{}(id));
  return OrvaneCore::hashFields(s.bind, s.port, s.requireKeyOnLoopback, s.autoLoad, s.aliases, s.corsOrigins,
                                s.headlessAgentEnabled, elevated, s.requestsPerMinute);
}
