/*
 * Implements one-shot cancellation, whose flag and callback list share a mutex, and the request
 * lookups that build on the target parser.
 */
#include <http/RequestContext.hpp>

#include <http/HttpError.hpp>
#include <http/RequestTarget.hpp>

namespace http {

bool Cancellation::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void Cancellation::onCancel(std::function<void()> callback) {
  {
    std::lock_guard lock(mutex_);
    if (!cancelled_) {
      callbacks_.push_back(std::move(callback));
      return;
    }
  }
  // Reached only when already cancelled; it runs after the lock is released, so the callback may
  // call back into this object without deadlock.
  callback();
}

void Cancellation::cancel() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Later calls stop here, so the stored callbacks run only once.
    if (cancelled_) return;
    cancelled_ = true;
    callbacks.swap(callbacks_);
  }
  for (auto& callback : callbacks) callback();
}

RequestContext::RequestContext() : cancellation_(std::make_shared<Cancellation>()) {}

const std::string& RequestContext::body() const {
  if (bodyTooLarge_) throw HttpError(413);
  return body_;
}

std::optional<std::string> RequestContext::queryParam(std::string_view name) const {
  return queryParameter(query, name);
}

std::string RequestContext::param(std::string_view name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace http
