/*
 * Turns a caught exception into the error shown to the user. The public function rethrows the
 * pointer and lets the first matching handler choose the result; kinds that need a case-by-case
 * choice go to the helpers above it. In the GGUF and engine-client helpers, a case that breaks out
 * of the switch reaches the shared fallback below it.
 */
#include <Orvane/state/UserFacingErrors.hpp>

#include <filesystem>

#include <CatalogKit/CatalogueStore.hpp>
#include <CatalogKit/HFError.hpp>
#include <EngineKit/EngineClientError.hpp>
#include <EngineKit/EngineEvent.hpp>
#include <StorageKit/GGUFReader.hpp>
#include <StorageKit/ModelsRootMover.hpp>
#include <http/Client.hpp>
#include <http/NetworkError.hpp>

namespace Orvane {

using OrvaneCore::UserFacingError;
using Case = UserFacingError::Case;

namespace {

UserFacingError fromGGUF(const StorageKit::GGUFError& e) {
  using K = StorageKit::GGUFError::Kind;
  switch (e.kind()) {
    case K::unsupportedVersion: return UserFacingError(Case::modelNeedsNewerEngine);
    case K::invalidValueType:
    case K::implausibleLength:
    case K::truncated: return UserFacingError(Case::modelFileDamaged);
    case K::unreadable: return UserFacingError::modelFileUnreadable(e.reason());
    // Leaves the switch so that this kind, and a value outside the listed ones, gets the general
    // sentence below.
    case K::notGGUF: break;
  }
  return UserFacingError::modelFileUnreadable("it isn't a GGUF model file.");
}

UserFacingError fromEngineClient(const EngineKit::EngineClientError& e) {
  using C = EngineKit::EngineClientError::Case;
  switch (e.errorCase()) {
    case C::http:
      // The engine's own message wins over the status; without one, status 503 reads "The engine
      // returned HTTP 503."
      if (e.message()) return UserFacingError::unknown(*e.message());
      return UserFacingError::unknown("The engine returned HTTP " + std::to_string(e.status()) + ".");
    case C::server: return UserFacingError::unknown(e.message().value_or(""));
    case C::malformedChunk: break;
  }
  return UserFacingError(Case::engineUnreachable);
}

// The models folder's own form, except that a failed file is named by its
// last path component only: the rest of the path is not shown.
UserFacingError fromModelsRootMove(const StorageKit::ModelsRootMoveError& e) {
  using C = StorageKit::ModelsRootMoveError::Case;
  // For "/data/models/a.gguf" this is "a.gguf".
  const std::string name = std::filesystem::path(e.path()).filename().string();
  switch (e.kind()) {
    case C::verificationFailed:
      return UserFacingError::unknown("A copied file didn\u2019t match the original (" + name +
                                      "). Nothing was changed.");
    case C::copyFailed:
      return UserFacingError::unknown("Couldn\u2019t copy " + name + ": " + e.reason() + ". Nothing was changed.");
    default: return e.message();
  }
}

}  // namespace

// The null check comes first because rethrowing a null exception pointer is undefined.
UserFacingError userFacingError(const std::exception_ptr& error) {
  if (!error) return UserFacingError::unknown("unknown error");
  try {
    // Handlers are tried from top to bottom, so the particular types must stay above
    // std::exception, which would otherwise take those derived from it.
    std::rethrow_exception(error);
  } catch (const UserFacingError& e) {
    return e;
  } catch (const EngineKit::EngineLoadError& e) {
    return e.error;
  } catch (const CatalogKit::HFError& e) {
    return e.userFacingError();
  } catch (const CatalogKit::CatalogueError& e) {
    return e.message();
  } catch (const StorageKit::ModelsRootMoveError& e) {
    return fromModelsRootMove(e);
  } catch (const StorageKit::GGUFError& e) {
    return fromGGUF(e);
  } catch (const EngineKit::EngineClientError& e) {
    return fromEngineClient(e);
  } catch (const http::ClientError& e) {
    using K = http::NetworkErrorKind;
    const K kind = http::networkErrorKind(e);
    // Only these three network failures mean the engine was not reached; others keep their own
    // description.
    if (kind == K::cannotConnectToHost || kind == K::networkConnectionLost || kind == K::timedOut) {
      return UserFacingError(Case::engineUnreachable);
    }
    return UserFacingError::unknown(e.what());
  } catch (const std::exception& e) {
    return UserFacingError::unknown(e.what());
  } catch (...) {
    // Reached by thrown values that do not derive from std::exception and so carry no description.
    return UserFacingError::unknown("unknown error");
  }
}

}  // namespace Orvane
