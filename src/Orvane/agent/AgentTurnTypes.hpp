// Small records of the agent's turn start: the usable web-search sources with
// the keys found for them, the coding readiness of the loaded model and its
// texts, and the notice texts of the model a turn runs with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <DocKit/WebSearchSource.hpp>
#include <OrvaneCore/ids/UUID.hpp>

namespace Orvane {

struct UsableWebSearch {
  std::vector<DocKit::WebSearchSource> sources;  // in the order to try
  std::map<OrvaneCore::UUID, std::string> keys;  // by source id
  bool operator==(const UsableWebSearch&) const = default;
};

// Reads a secret by account; nothing for a missing item, a store that cannot
// be reached, bytes that are not UTF-8 or an empty text.
using SecretReader = std::function<std::optional<std::string>(const std::string& account)>;
// The application's keychain, every failure counted as no key.
SecretReader keychainSecretReader();

// Walks the enabled sources of `chain` (DuckDuckGo ones last) and keeps those
// that can answer; a disabled source's key is never read.
std::optional<UsableWebSearch> usableWebSearchSources(const std::vector<DocKit::WebSearchSource>& chain,
                                                      const SecretReader& read);
// Records the key it finds in `keys`.
bool isUsable(const DocKit::WebSearchSource& source, std::map<OrvaneCore::UUID, std::string>& keys,
              const SecretReader& read);

enum class CodingReadiness { noModel, needsDownloadedModel, pickCodingModel, ready };

// Nothing when ready.
std::optional<std::string> codingUnavailableText(CodingReadiness readiness);

// The least context for agent work and the sizes a reload tries, largest first.
inline constexpr std::int64_t agentContextMinimum = 16'384;
inline constexpr std::int64_t agentContextSizes[] = {32'768, 16'384};

// "Reloaded <name> with <C/1024 rounded>k of context so the agent has room to work."
std::string contextReloadNotice(std::string_view name, std::int64_t contextTokens);

}  // namespace Orvane
