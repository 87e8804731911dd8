// The two tools that reach the internet, lent to a coding session when at
// least one web-search source is usable: "web_search" over the user's
// sources and "web_fetch", one public page as plain text.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <AgentKit/tools/ExternalToolProvider.hpp>
#include <DocKit/WebSearchClient.hpp>
#include <OrvaneCore/ids/UUID.hpp>

namespace Orvane {

class WebToolProvider final : public AgentKit::ExternalToolProvider {
 public:
  // `sources` in search order; `keys` by source id, as read from the
  // keychain.
  WebToolProvider(std::vector<DocKit::WebSearchSource> sources, std::map<OrvaneCore::UUID, std::string> keys,
                  DocKit::WebSearchClient client);

  // True for a URL without a host and for a host on this computer, the local
  // network or a special-purpose network, judged from its text.
  static bool isBlockedHost(const std::string& url);

  conc::Task<std::vector<EngineKit::JSONValue>> toolSchemas() override;
  conc::Task<std::optional<AgentKit::ExternalToolDescriptor>> descriptor(std::string name) override;
  conc::Task<std::string> call(std::string name, std::string arguments) override;

 private:
  std::vector<DocKit::WebSearchSource> sources_;
  std::map<OrvaneCore::UUID, std::string> keys_;
  DocKit::WebSearchClient client_;
};

}  // namespace Orvane
