/*
 * Reads a request body into a JSON object and takes the shared fields out of it, turning malformed
 * input into an APIError that the client can act on. The field readers build on the member
 * lookups, which return pointers into the object, so the body must outlive what they return. The
 * two model checks at the end combine the resolved model with the catalogue and go on without it
 * when it can't be read.
 */
#include <APIServerKit/models/RequestBody.hpp>

#include <APIServerKit/core/APIError.hpp>

#include <OrvaneCore/coding/JSONCoding.hpp>
#include <StorageKit/ServedModel.hpp>
#include <http/HttpError.hpp>
#include <http/RequestContext.hpp>

#include <cmath>

namespace APIServerKit {

const EngineKit::JSONValue* memberOf(const EngineKit::JSONValue::Object& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

const EngineKit::JSONValue* nonNullMember(const EngineKit::JSONValue::Object& object, const std::string& key) {
  const auto* value = memberOf(object, key);
  return value && !value->isNull() ? value : nullptr;
}

const std::string* stringMember(const EngineKit::JSONValue::Object& object, const std::string& key) {
  const auto* value = memberOf(object, key);
  return value ? value->stringValue() : nullptr;
}

const std::string& requestBodyText(const http::RequestContext& request) {
  try {
    // Reading the body is what raises the framework's size error, so the call itself has to stand
    // inside the try block.
    return request.body();
  } catch (const http::HttpError& e) {
    if (e.status != 413) throw;
    // The figure is fixed text: the framework's limit is 32 MiB.
    throw APIError(413, "Content Too Large", APIError::Kind::requestTooLarge, "The request body is larger than 32 MB.");
  }
}

RequestBody readJSONObjectBody(const http::RequestContext& request) {
  const std::string& bytes = requestBodyText(request);
  EngineKit::JSONValue value;
  try {
    value = OrvaneCore::JSONDecoder().decode<EngineKit::JSONValue>(bytes);
  } catch (...) {
    throw APIError::invalidRequest("The request body must be a JSON object.");
  }
  // Valid JSON of another kind, such as `[1]` or `"text"`, decodes without an error and is refused
  // here.
  if (!value.objectValue()) throw APIError::invalidRequest("The request body must be a JSON object.");
  return *value.objectValue();
}

std::optional<bool> streamFlag(const RequestBody& body) {
  // An explicit null counts as absent, which leaves the default to the calling route.
  const auto* value = nonNullMember(body, "stream");
  if (!value) return std::nullopt;
  if (const bool* flag = value->boolValue()) return *flag;
  throw APIError::invalidRequest("`stream` must be true or false.");
}

std::optional<EngineKit::KeepAlive> keepAlive(const RequestBody& body) {
  std::string key = "keep_alive";
  const auto* value = nonNullMember(body, key);
  // `key` follows the field in use so that the error names the right one. Only a missing or null
  // `keep_alive` gives way to `ttl`: with `keep_alive` "soon" and `ttl` 60 the request is refused,
  // and 60 is not used.
  if (!value) {
    key = "ttl";
    value = nonNullMember(body, key);
  }
  if (!value) return std::nullopt;
  if (const auto* i = value->intValue()) return EngineKit::KeepAlive::fromSeconds(static_cast<double>(*i));
  // An infinite or NaN number matches no branch and ends in the error below.
  if (const auto* d = value->doubleValue(); d && std::isfinite(*d)) return EngineKit::KeepAlive::fromSeconds(*d);
  if (const auto* s = value->stringValue())
    if (auto parsed = EngineKit::KeepAlive::parse(*s)) return parsed;
  throw APIError::invalidRequest("`" + key + "` must be a number of seconds or a duration such as \"5m\".");
}

std::optional<OrvaneCore::ModelCapabilities> capabilitiesOf(const ResolvedModel& model,
                                                            StorageKit::ModelCatalog& catalog) {
  // A library model carries its own capabilities, so the catalogue is listed only for a loaded
  // one.
  if (const auto* local = model.library()) return local->capabilities;
  try {
    const std::string id = model.id();
    for (const auto& served : catalog.servedModels())
      if (served.id == id) return served.capabilities;
  } catch (...) {
    // Undetermined without the library.
  }
  return std::nullopt;
}

void requireTextModel(const ResolvedModel& model, StorageKit::ModelCatalog& catalog) {
  std::optional<OrvaneCore::ModelCapabilities> capabilities;
  bool flagged = false;
  if (const auto* local = model.library()) {
    capabilities = local->capabilities;
  } else if (const auto* running = model.loaded()) {
    // The flags of the load request count even if the catalogue fails or doesn't list the model.
    flagged = running->request.embeddingsOnly || running->request.reranking;
    try {
      for (const auto& served : catalog.servedModels())
        if (served.id == running->request.modelID.rawValue()) {
          capabilities = served.capabilities;
          break;
        }
    } catch (...) {
      // Without the catalogue the load request's flags decide alone.
    }
  }
  // Either source is enough to refuse. A loaded model without flags that the catalogue doesn't
  // know passes, since nothing speaks against it.
  if (flagged || (capabilities && (capabilities->embeddings || capabilities->rerank)))
    throw APIError::invalidRequest(model.id() +
                                   " is an embedding or reranking model and can't write text. Use /v1/embeddings or "
                                   "/v1/rerank with it, or name a chat model.");
}

}  // namespace APIServerKit
