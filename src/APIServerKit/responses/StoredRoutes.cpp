// GET and DELETE v1/responses/:id: a stored reply is handed only to the key
// that made it; every other case answers the same 404, so one key cannot
// learn which IDs another holds.
#include <APIServerKit/responses/ResponsesRoutes.hpp>

#include <APIServerKit/core/APIError.hpp>
#include <APIServerKit/core/APIRequestContext.hpp>
#include <APIServerKit/models/ClientClose.hpp>
#include <APIServerKit/server/RouteEnvironment.hpp>

#include <http/RequestContext.hpp>

namespace APIServerKit::ResponsesRoutes {

namespace {

// No annotations and annotations without a key ID both come out as nullopt, so all requests
// without a key ID look the same to the owner check.
std::optional<std::string> callerKey(http::RequestContext& request) {
  const auto& notes = APIRequestContext::of(request).annotations;
  return notes ? notes->apiKeyID() : std::nullopt;
}

}  // namespace

// Get and delete both go through this check. An unknown ID and an owner mismatch fall to the same
// throw, and nullopt equals nullopt, so a reply stored without an owner goes to callers without a
// key ID and not to those with one.
ResponseStore::Entry storedResponse(const std::string& id, const std::optional<std::string>& caller,
                                    const RouteEnvironment& environment) {
  if (auto entry = environment.responses->entry(id); entry && entry->owner == caller) return std::move(*entry);
  throw APIError::notFound("No response with ID " + id + " is stored. Orvane keeps the last " +
                               std::to_string(environment.responses->limit()) + " responses in memory until it quits.",
                           "response_not_found");
}

http::Response getResponse(http::RequestContext& request, const RouteEnvironment& environment) {
  return compactJSONReply(storedResponse(request.param("id"), callerKey(request), environment).response);
}

http::Response deleteResponse(http::RequestContext& request, const RouteEnvironment& environment) {
  using EngineKit::JSONValue;
  const std::string id = request.param("id");
  // Called for its throw alone: a missing or foreign reply ends the request here, before remove,
  // which is given only the ID and no caller.
  storedResponse(id, callerKey(request), environment);
  environment.responses->remove(id);
  return compactJSONReply(JSONValue(
      JSONValue::Object{{"id", JSONValue(id)}, {"object", JSONValue("response")}, {"deleted", JSONValue(true)}}));
}

}  // namespace APIServerKit::ResponsesRoutes
