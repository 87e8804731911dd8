// A document embedder over an engine's embeddings request: the engine serves
// the embedding model loaded under `modelID`, whose name chooses the prefixes.
#pragma once

#include <memory>
#include <string>

#include <ChatKit/retrieval/DocumentEmbedder.hpp>

namespace EngineKit {
class EngineClient;
}

namespace ChatKit {

DocumentEmbedder engineEmbedder(std::string modelID, std::shared_ptr<const EngineKit::EngineClient> client);

}  // namespace ChatKit
