/*
 * Gives each request one context and guards the notes in it with a mutex. The first call of `of`
 * builds the context and stores it in the request's locals; later calls find the same one. Copies
 * of a context share its notes through a pointer.
 */
#include <APIServerKit/core/APIRequestContext.hpp>

#include <OrvaneCore/ids/UUID.hpp>
#include <http/RequestContext.hpp>

#include <any>

namespace APIServerKit {

std::optional<std::string> RequestAnnotations::apiKeyID() const {
  std::lock_guard lock(mutex_);
  return values_.apiKeyID;
}

void RequestAnnotations::setAPIKeyID(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  values_.apiKeyID = std::move(value);
}

std::optional<std::string> RequestAnnotations::modelID() const {
  std::lock_guard lock(mutex_);
  return values_.modelID;
}

void RequestAnnotations::setModelID(std::optional<std::string> value) {
  std::lock_guard lock(mutex_);
  values_.modelID = std::move(value);
}

std::optional<std::int64_t> RequestAnnotations::tokens() const {
  std::lock_guard lock(mutex_);
  return values_.tokens;
}

void RequestAnnotations::setTokens(std::optional<std::int64_t> value) {
  std::lock_guard lock(mutex_);
  values_.tokens = value;
}

// Reads and writes under one lock; calling tokens() and then setTokens() could lose a count added
// in between.
void RequestAnnotations::addTokens(std::int64_t count) {
  std::lock_guard lock(mutex_);
  values_.tokens = values_.tokens.value_or(0) + count;
}

std::string makeRequestID() {
  std::string hex;
  for (char c : OrvaneCore::UUID::random().lowercaseString())
    if (c != '-') hex += c;
  return "req_" + hex.substr(0, 24);
}

APIRequestContext APIRequestContext::make(const http::RequestContext& request) {
  APIRequestContext context;
  if (!request.remoteAddress.empty()) context.remoteAddress = request.remoteAddress;
  context.requestID = makeRequestID();
  context.annotations = std::make_shared<RequestAnnotations>();
  return context;
}

APIRequestContext& APIRequestContext::of(http::RequestContext& request) {
  static const std::string key = "APIServerKit.context";
  auto it = request.locals.find(key);
  if (it == request.locals.end())
    it = request.locals.emplace(key, std::make_shared<APIRequestContext>(make(request))).first;
  // The cast has to name exactly the stored type, a shared_ptr, or it throws. The reference stays
  // valid while the entry remains in the locals.
  return *std::any_cast<std::shared_ptr<APIRequestContext>&>(it->second);
}

}  // namespace APIServerKit
