// The real helper program serving a tiny random-weight embedding model
// (hidden size 16) as an embeddings-only model, for the dialect tests.
#pragma once

#include "DialectFixture.hpp"
#include "support/EmbeddingFolders.hpp"

namespace DialectTests {

// Needs a server made with the real helper program.
inline EngineKit::LoadedModel loadTinyEmbedder(DialectServer& server, const std::string& id = "tiny-embed") {
  TestSupport::writeTinyEmbeddingFolder(server.folder() / id);
  auto r = server.loadRequest(id, 1, true, server.folder() / id);
  r.embeddingsOnly = true;
  return server.load(r);
}

}  // namespace DialectTests
