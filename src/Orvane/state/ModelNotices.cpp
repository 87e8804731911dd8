/*
 * Builds the notice by joining fixed pieces around the name; one flag picks both the role and the
 * remaining use, so the two always agree.
 */
#include <Orvane/state/ModelNotices.hpp>

namespace Orvane {

std::string nonChatModelNoticeText(std::string_view name, bool reranking) {
  std::string text(name);
  text += " is ";
  text += reranking ? "a reranking model" : "an embedding model";
  text += " and can't chat; it stays loaded for ";
  text += reranking ? "/v1/rerank" : "document search and /v1/embeddings";
  text += ". Pick a chat model from the toolbar to start chatting.";
  return text;
}

}  // namespace Orvane
