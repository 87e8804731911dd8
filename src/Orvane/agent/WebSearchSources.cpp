// Which web-search sources can answer now: DuckDuckGo needs nothing, the keyed
// services a key in the keychain, SearXNG a web address, a custom source a URL
// template. Keys are read only for the enabled sources, afresh on every call.
#include <algorithm>
#include <cctype>
#include <exception>

#include <OrvaneCore/desktop/Keychain.hpp>
#include <OrvaneCore/net/URLParts.hpp>

#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>

namespace Orvane {

using DocKit::WebSearchProvider;
using DocKit::WebSearchSource;

SecretReader keychainSecretReader() {
  return [](const std::string& account) -> std::optional<std::string> {
    try {
      auto text = OrvaneCore::Keychain::appService.readString(account);
      if (!text || text->empty()) return std::nullopt;
      return text;
    } catch (const std::exception&) {
      return std::nullopt;  // an unreachable store counts as no key
    }
  };
}

bool isUsable(const WebSearchSource& source, std::map<OrvaneCore::UUID, std::string>& keys, const SecretReader& read) {
  std::optional<std::string> key;
  try {
    key = read(source.keyIdentifier());
  } catch (const std::exception&) {
    key.reset();
  }
  const bool hasKey = key && !key->empty();
  if (hasKey) keys[source.id] = *key;
  switch (source.provider) {
    case WebSearchProvider::duckDuckGo: return true;
    case WebSearchProvider::brave:
    case WebSearchProvider::kagi:
    case WebSearchProvider::tavily:
    case WebSearchProvider::exa:
    case WebSearchProvider::serper: return hasKey;
    case WebSearchProvider::searxng: {
      if (!source.baseURL) return false;
      const auto url = OrvaneCore::URLParts::parse(*source.baseURL);
      if (!url) return false;
      std::string scheme = url->scheme;
      std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
      return scheme == "http" || scheme == "https";
    }
    case WebSearchProvider::custom: return source.custom && !source.custom->urlTemplate.empty();
  }
  return false;
}

std::optional<UsableWebSearch> usableWebSearchSources(const std::vector<WebSearchSource>& chain,
                                                      const SecretReader& read) {
  UsableWebSearch out;
  for (const auto& source : WebSearchSource::searchOrder(chain)) {
    if (isUsable(source, out.keys, read)) out.sources.push_back(source);
  }
  if (out.sources.empty()) return std::nullopt;
  return out;
}

std::optional<UsableWebSearch> AgentFlow::usableWebSearchSources() const {
  return Orvane::usableWebSearchSources(state_.settings().webSearchChain(), keychainSecretReader());
}

}  // namespace Orvane
