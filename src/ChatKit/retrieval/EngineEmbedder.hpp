// A document embedder over an engine's embeddings request: the engine serves
// the embedding model loaded under `modelID`. The prefixes follow the text
// that names the model (its id when none is given).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <ChatKit/retrieval/DocumentEmbedder.hpp>

namespace EngineKit {
class EngineClient;
}

namespace ChatKit {

DocumentEmbedder engineEmbedder(std::string modelID, std::shared_ptr<const EngineKit::EngineClient> client,
                                std::optional<std::string> namedAs = std::nullopt);

}  // namespace ChatKit
