/*
 * Writes the reply bodies as JSON objects through a shared writer. Outer records open their
 * object, write a key and let the nested record write itself as that key's value, so calls must
 * keep the order in which the JSON is to appear.
 */
#include "MLXHelperCore/StatusDTO.hpp"

#include "MLXHelperCore/JSONEncoder.hpp"

namespace MLXHelperCore {

void ErrorDTO::Body::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("message", message);
  w.member("type", type);
  w.endObject();
}

void ErrorDTO::encode(JSONWriter& w) const {
  w.beginObject();
  // The key must be followed directly by the one value that error.encode writes.
  w.key("error");
  error.encode(w);
  w.endObject();
}

void ModelListDTO::Model::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("id", id);
  w.member("object", object);
  w.member("created", created);
  w.member("owned_by", ownedBy);
  w.endObject();
}

void ModelListDTO::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("object", object);
  w.key("data");
  w.beginArray();
  for (const auto& m : data) m.encode(w);
  w.endArray();
  w.endObject();
}

void MetricsDTO::encode(JSONWriter& w) const {
  w.beginObject();
  // Only an absent value is left out; a measured 0 is still written.
  if (tokensPerSecond) w.member("tokens_per_second", *tokensPerSecond);
  if (promptTokensPerSecond) w.member("prompt_tokens_per_second", *promptTokensPerSecond);
  w.member("context_used", contextUsed);
  w.member("context_total", contextTotal);
  if (memoryBytes) w.member("memory_bytes", *memoryBytes);
  w.endObject();
}

void StatusDTO::encode(JSONWriter& w) const {
  w.beginObject();
  w.member("status", status);
  w.endObject();
}

}  // namespace MLXHelperCore
