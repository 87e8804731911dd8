#include <ChatKit/retrieval/EngineEmbedder.hpp>

#include <EngineKit/EngineClient.hpp>

namespace ChatKit {

namespace {

conc::Task<std::vector<std::vector<float>>> embedThrough(std::shared_ptr<const EngineKit::EngineClient> client,
                                                         std::vector<std::string> inputs) {
  auto reply = co_await client->embeddings(std::move(inputs));
  std::vector<std::vector<float>> out;
  out.reserve(reply.vectors.size());
  for (const auto& v : reply.vectors) out.emplace_back(v.begin(), v.end());
  co_return out;
}

}  // namespace

DocumentEmbedder engineEmbedder(std::string modelID, std::shared_ptr<const EngineKit::EngineClient> client,
                                std::optional<std::string> namedAs) {
  auto [documentPrefix, queryPrefix] = DocumentEmbedder::prefixes(namedAs ? *namedAs : modelID);
  return DocumentEmbedder(std::move(modelID), std::move(documentPrefix), std::move(queryPrefix),
                          [client = std::move(client)](std::vector<std::string> inputs) {
                            return embedThrough(client, std::move(inputs));
                          });
}

}  // namespace ChatKit
