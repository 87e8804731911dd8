/*
 * Catches exceptions from the inner chain and answers with an error in the dialect `detectFlavor`
 * finds for the request. Only what is thrown before `next` returns is covered, so this has to sit
 * outside the middlewares whose errors it shapes.
 */
#include <APIServerKit/middleware/ErrorShapeMiddleware.hpp>

#include <APIServerKit/core/APIError.hpp>

#include <conc/CancellationToken.hpp>
#include <http/HttpError.hpp>
#include <http/RequestContext.hpp>

namespace APIServerKit {

namespace {

APIError fromFramework(const http::HttpError& e, const http::RequestContext& request) {
  APIError::Kind kind;
  switch (e.status) {
    case 401: kind = APIError::Kind::authentication; break;
    case 404: kind = APIError::Kind::notFound; break;
    case 413: kind = APIError::Kind::requestTooLarge; break;
    case 429: kind = APIError::Kind::rateLimited; break;
    case 503: kind = APIError::Kind::overloaded; break;
    // For instance, 405 becomes an invalid request and 502 a server error; the status number
    // itself is kept.
    default: kind = e.status < 500 ? APIError::Kind::invalidRequest : APIError::Kind::server;
  }
  std::string reason = statusReason(e.status);
  std::string message;
  // A 404's own body is dropped in favour of the method and path, so a bad verb in `modelAction`
  // also reads as an unknown route.
  if (e.status == 404)
    message = "Unknown route " + request.method + " " + (request.path.empty() ? "/" : request.path) + ".";
  else
    message = e.body ? *e.body : reason;
  // The framework error's own headers (such as "Allow") are not carried over.
  return APIError(e.status, std::move(reason), kind, std::move(message));
}

}  // namespace

http::Response ErrorShapeMiddleware::operator()(http::RequestContext& request, const http::Next& next) const {
  try {
    return next(request);
  } catch (const APIError& e) {
    return e.response(detectFlavor(request));
  } catch (const http::HttpError& e) {
    return fromFramework(e, request).response(detectFlavor(request));
  } catch (const conc::CancellationError&) {
    // Handled ahead of `std::exception` so that a cancellation doesn't become a 500. An exception
    // thrown inside one handler isn't caught by the handlers after it.
    throw conc::CancellationError();
  } catch (const std::exception& e) {
    return APIError::serverError(e.what()).response(detectFlavor(request));
  } catch (...) {
    return APIError::serverError("The operation couldn't be completed.").response(detectFlavor(request));
  }
}

}  // namespace APIServerKit
