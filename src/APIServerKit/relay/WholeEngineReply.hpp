// One request to an engine whose whole answer is wanted (rerank and the
// Ollama embeddings): sent under one slot of the model's queue, read through
// the idle limit, and the slot given back before the answer is looked at.
#pragma once

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/loading/EngineTarget.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>

#include <string>
#include <string_view>

namespace http {
class RequestContext;
}

namespace APIServerKit {

struct RouteEnvironment;

struct WholeEngineReply {
  unsigned status = 0;
  // The answer as a JSON object; an empty one when it is not one.
  OrvaneCore::JSON body;
};

// POSTs `body` to `path` of the target's engine. Any failure to send or to
// read (the idle limit included) is APIError 503 "model_unavailable", retry
// after 5 s; a client gone away is conc::CancellationError.
WholeEngineReply askEngineWhole(const EngineTarget& target, std::string_view path, std::string body,
                                const RouteEnvironment& environment, http::RequestContext& request);

// The error for an engine status outside 200 to 299: the engine's status,
// its `error.message` when it is a string, else "The engine returned N.".
APIError engineStatusError(const WholeEngineReply& reply);

}  // namespace APIServerKit
