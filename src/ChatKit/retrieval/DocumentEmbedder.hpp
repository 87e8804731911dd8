// The embedding model that document retrieval ranks with: its identifier
// (recorded in every vector file it writes), the texts put before passages
// and before questions, and the request that embeds a batch of texts.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <conc/Task.hpp>

namespace ChatKit {

struct DocumentEmbedder {
  // One vector per input, in input order; fails with the request's error.
  using Embed = std::function<conc::Task<std::vector<std::vector<float>>>(std::vector<std::string>)>;

  std::string modelID;
  std::string documentPrefix;
  std::string queryPrefix;
  Embed embed;

  DocumentEmbedder(std::string modelID, std::string documentPrefix, std::string queryPrefix, Embed embed)
      : modelID(std::move(modelID)),
        documentPrefix(std::move(documentPrefix)),
        queryPrefix(std::move(queryPrefix)),
        embed(std::move(embed)) {}

  // (document prefix, query prefix) for the model: "search_document: " and
  // "search_query: " for a "nomic-embed" model, "passage: " and "query: " for
  // an "e5-" model (either in any letter case), else none.
  static std::pair<std::string, std::string> prefixes(std::string_view modelID);
};

}  // namespace ChatKit
