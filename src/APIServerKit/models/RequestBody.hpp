// The request-body rules every model-serving route shares: the body as one
// JSON object within the upload limit, the `stream` flag, the keep-alive
// duration, and the refusal of models that cannot write text.
#pragma once

#include <APIServerKit/models/ModelResolver.hpp>

#include <EngineKit/JSONValue.hpp>
#include <EngineKit/KeepAlive.hpp>
#include <OrvaneCore/models/ModelCapabilities.hpp>

#include <memory>
#include <optional>

namespace http {
class RequestContext;
}
namespace StorageKit {
class ModelCatalog;
}

namespace APIServerKit {

using RequestBody = EngineKit::JSONValue::Object;

// The member's value, or nothing when the key is missing; the same without
// null values; the member's text, or nothing when it is not a string.
const EngineKit::JSONValue* memberOf(const EngineKit::JSONValue::Object& object, const std::string& key);
const EngineKit::JSONValue* nonNullMember(const EngineKit::JSONValue::Object& object, const std::string& key);
const std::string* stringMember(const EngineKit::JSONValue::Object& object, const std::string& key);

// The whole body; throws APIError 413 ("The request body is larger than
// 32 MB.") when the client sent more than the upload limit.
const std::string& requestBodyText(const http::RequestContext& request);

// Throws APIError 413 (as requestBodyText) or 400
// ("The request body must be a JSON object.").
RequestBody readJSONObjectBody(const http::RequestContext& request);

// Nothing when absent or null; throws APIError 400 for a non-Boolean.
std::optional<bool> streamFlag(const RequestBody& body);

// From `keep_alive`, else `ttl`: seconds as a number, or a duration text such
// as "5m"; nothing when neither is given. Throws APIError 400 naming the key.
std::optional<EngineKit::KeepAlive> keepAlive(const RequestBody& body);

// The library's capabilities of the model; nothing when the model is loaded
// but not in the library, or the library cannot be read.
std::optional<OrvaneCore::ModelCapabilities> capabilitiesOf(const ResolvedModel& model,
                                                            StorageKit::ModelCatalog& catalog);

// Throws APIError 400 for an embedding or reranking model.
void requireTextModel(const ResolvedModel& model, StorageKit::ModelCatalog& catalog);

}  // namespace APIServerKit
