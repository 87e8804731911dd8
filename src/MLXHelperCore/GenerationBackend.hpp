// The seam between the HTTP layer and the model backend: one interface for
// chat and text generation, one for embeddings. Routes reach a model only
// through these. Faults of the request are RequestError; anything else is a
// server error. Implementations are shared by all requests and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MLXHelperCore/ChatCompletionRequest.hpp"
#include "MLXHelperCore/CompletionRequest.hpp"
#include "MLXHelperCore/EmbeddingsRequest.hpp"
#include "MLXHelperCore/GenerationHandle.hpp"

namespace MLXHelperCore {

// A backend's own form of a request that is ready to run. The HTTP layer only
// passes it from prepare to generate; each backend derives its own type.
struct PreparedRequest {
  virtual ~PreparedRequest() = default;
};

class GenerationBackend {
 public:
  using Prepared = std::shared_ptr<const PreparedRequest>;

  virtual ~GenerationBackend() = default;

  virtual bool supportsImages() const = 0;
  // Called before the request waits for its turn, so that preparation
  // overlaps a running generation. Throws RequestError or another error.
  virtual Prepared prepare(const ChatCompletionRequest& request) = 0;
  virtual Prepared prepare(const CompletionRequest& request) = 0;
  virtual std::vector<std::int64_t> tokenize(const std::string& text, bool addSpecial) = 0;
  // Called only while the request gate is held; the generation goes on and
  // delivers its output on the handle's stream.
  virtual GenerationHandle generate(const Prepared& prepared) = 0;
  virtual std::optional<std::int64_t> memoryBytes() const = 0;
};

class EmbeddingBackend {
 public:
  virtual ~EmbeddingBackend() = default;

  // Called only while the request gate is held.
  virtual EmbeddingsResult embed(const std::vector<std::string>& input) = 0;
  virtual std::optional<std::int64_t> memoryBytes() const = 0;
};

}  // namespace MLXHelperCore
