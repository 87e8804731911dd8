#include <ChatKit/retrieval/DocumentEmbedder.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit {

std::pair<std::string, std::string> DocumentEmbedder::prefixes(std::string_view modelID) {
  const std::string lower = OrvaneCore::TextUnits::lowercased(modelID);
  if (lower.find("nomic-embed") != std::string::npos) return {"search_document: ", "search_query: "};
  if (lower.find("e5-") != std::string::npos) return {"passage: ", "query: "};
  return {"", ""};
}

}  // namespace ChatKit
