// What a model-serving route talks to once its model is resolved: the model
// running (loaded now through the automatic loader when the library holds
// it), its engine's client and its admission queue. Takes no slot.
#pragma once

#include <APIServerKit/models/ModelResolver.hpp>

#include <EngineKit/EngineClient.hpp>
#include <EngineKit/LoadedModel.hpp>
#include <EngineKit/RequestQueue.hpp>

namespace http {
class RequestContext;
}

namespace APIServerKit {

struct RouteEnvironment;

struct EngineTarget {
  EngineKit::LoadedModel model;
  EngineKit::EngineClient client;
  EngineKit::RequestQueue queue;
};

// Notes the model's id in the request's annotations. Throws the automatic
// loader's errors unchanged, APIError 503 (retry after 5 s) when the model
// is gone once loaded, or conc::CancellationError when the client went away.
EngineTarget makeEngineTarget(const ResolvedModel& model, http::RequestContext& request,
                              const RouteEnvironment& environment);

}  // namespace APIServerKit
