/*
 * Words the subsystem's own failures and turns whatever exception ended a job into one error for
 * display. A DownloadFailure composes its description once, at construction, through describe.
 * Later userFacingError rethrows the captured exception and picks a text by its type, handing
 * transfer errors to fromTransfer, which decides by kind, HTTP status or network cause.
 */
#include <DownloadKit/DownloadFailure.hpp>

#include <http/NetworkError.hpp>

#include <DownloadKit/DownloadJob.hpp>
#include <OrvaneCore/net/FileTransfer.hpp>

namespace DownloadKit {
namespace {

// The meaning of reason depends on the case: why registration failed for unreadable, the file's
// relative path for wrongSize, unused otherwise. Some texts end with a full stop and some do not,
// and userFacingError adds one for smallerOnServer and wrongSize, so a change of punctuation here
// has to be matched there.
std::string describe(DownloadFailure::Case c, std::uint64_t received, std::uint64_t expected,
                     const std::string& reason) {
  switch (c) {
    case DownloadFailure::Case::endedEarly:
      return "the download ended early (" + std::to_string(received) + " of " + std::to_string(expected) + " bytes)";
    case DownloadFailure::Case::unreadable: return "the downloaded files are not a readable model (" + reason + ")";
    case DownloadFailure::Case::checksum: return "a downloaded file did not match its checksum";
    case DownloadFailure::Case::noModelFile: return "no model file was found among the downloaded files.";
    case DownloadFailure::Case::jobGone: return "the download was removed while it ran.";
    case DownloadFailure::Case::smallerOnServer:
      return "the file on the server is smaller than expected (" + std::to_string(received) + " of " +
             std::to_string(expected) + " bytes)";
    case DownloadFailure::Case::wrongSize:
      return reason + " has " + std::to_string(received) + " bytes, not the " + std::to_string(expected) + " expected";
  }
  // Reached only by a value outside the enumeration. Leaving out a default lets compilers warn
  // when a new case has no text.
  return {};
}

// The job is needed only for the access error, which names the repository, or the display name
// when the request has none.
OrvaneCore::UserFacingError fromTransfer(const OrvaneCore::TransferError& e, const DownloadJob& job) {
  using OrvaneCore::UserFacingError;
  switch (e.kind()) {
    case OrvaneCore::TransferError::Case::http:
      if (e.status() == 401 || e.status() == 403)
        return UserFacingError::huggingFaceAccessRequired(job.request.hfRepo ? *job.request.hfRepo
                                                                             : job.request.displayName);
      if (e.status() == 404) return UserFacingError::downloadFailed("the file isn’t on Hugging Face any more.");
      return UserFacingError::downloadFailed("the server answered " + std::to_string(e.status()) +
                                             ". Try again later.");
    case OrvaneCore::TransferError::Case::network: {
      // The transfer's code and the system's errno together give the cause. Being offline has its
      // own error, a failed host lookup shares the text of a lost connection, and other causes
      // show their own description.
      auto kind = http::networkErrorKind(e.code(), e.osErrno());
      if (kind == http::NetworkErrorKind::notConnectedToInternet)
        return UserFacingError(UserFacingError::Case::offline);
      if (kind == http::NetworkErrorKind::networkConnectionLost || kind == http::NetworkErrorKind::cannotFindHost ||
          kind == http::NetworkErrorKind::dnsLookupFailed)
        return UserFacingError::downloadFailed("the connection dropped. Retrying continues where it stopped.");
      return UserFacingError::downloadFailed(e.description());
    }
    case OrvaneCore::TransferError::Case::io: return UserFacingError::downloadFailed(e.description());
    case OrvaneCore::TransferError::Case::oversized:
      return UserFacingError::downloadFailed("the server sent more data than expected.");
    case OrvaneCore::TransferError::Case::unexpectedRange:
      return UserFacingError::downloadFailed("the server sent the rest of the file from the wrong place (" +
                                             e.description() + ").");
    case OrvaneCore::TransferError::Case::rangeNotSatisfiable:
      return UserFacingError::downloadFailed("the server can't send the rest of the file (" + e.description() + ").");
  }
  // Each case above returns, so this serves only a kind that is not listed there.
  return UserFacingError::downloadFailed(e.what());
}

}  // namespace

// describe must be given the member reason_, since the parameter has been moved from by then. This
// works because members are initialised in the order of their declaration and reason_ is declared
// before description_; swapping the two in the class would make describe read a string not yet
// constructed.
DownloadFailure::DownloadFailure(Case c, std::uint64_t received, std::uint64_t expected, std::string reason)
    : case_(c),
      received_(received),
      expected_(expected),
      reason_(std::move(reason)),
      description_(describe(c, received, expected, reason_)) {}

DownloadFailure DownloadFailure::endedEarly(std::uint64_t received, std::uint64_t expected) {
  return {Case::endedEarly, received, expected, {}};
}
// Cases without byte counts set both to 0, so two such failures with the same case and reason
// compare equal.
DownloadFailure DownloadFailure::unreadable(std::string reason) { return {Case::unreadable, 0, 0, std::move(reason)}; }
DownloadFailure DownloadFailure::checksum() { return {Case::checksum, 0, 0, {}}; }
DownloadFailure DownloadFailure::noModelFile() { return {Case::noModelFile, 0, 0, {}}; }
DownloadFailure DownloadFailure::jobGone() { return {Case::jobGone, 0, 0, {}}; }
DownloadFailure DownloadFailure::smallerOnServer(std::uint64_t received, std::uint64_t expected) {
  return {Case::smallerOnServer, received, expected, {}};
}
// The file's path travels in reason and the size found on disk in received, so no extra fields are
// needed.
DownloadFailure DownloadFailure::wrongSize(std::string file, std::uint64_t found, std::uint64_t expected) {
  return {Case::wrongSize, found, expected, std::move(file)};
}

// The order of the handlers matters: DownloadFailure derives from std::exception, so its handler
// must stay above the general one or its special wordings would be lost.
OrvaneCore::UserFacingError userFacingError(const std::exception_ptr& error, const DownloadJob& job) {
  using OrvaneCore::UserFacingError;
  try {
    // Rethrowing gives access to the captured exception's type. std::rethrow_exception requires a
    // non-null pointer, so an empty one falls through to the unknown error.
    if (error) std::rethrow_exception(error);
    return UserFacingError::downloadFailed("an unknown error occurred.");
  } catch (const UserFacingError& e) {
    // Already worded for the user, so it is returned without being wrapped in downloadFailed.
    return e;
  } catch (const DownloadFailure& e) {
    switch (e.kind()) {
      case DownloadFailure::Case::endedEarly:
        return UserFacingError::downloadFailed("the download ended early (" + std::to_string(e.received()) + " of " +
                                               std::to_string(e.expected()) + " bytes)");
      // Uses reason() and not what(), which would put describe's sentence inside this one.
      case DownloadFailure::Case::unreadable:
        return UserFacingError::downloadFailed("the downloaded file isn’t a model Orvane can read (" + e.reason() +
                                               ").");
      case DownloadFailure::Case::checksum: return UserFacingError(UserFacingError::Case::downloadChecksumMismatch);
      // These descriptions lack a full stop, so one is added: 10 bytes found of 12 for "a.gguf"
      // reads "a.gguf has 10 bytes, not the 12 expected."
      case DownloadFailure::Case::smallerOnServer:
      case DownloadFailure::Case::wrongSize: return UserFacingError::downloadFailed(e.what() + std::string("."));
      // Left for noModelFile and jobGone, whose descriptions already end with a full stop.
      default: return UserFacingError::downloadFailed(e.what());
    }
  } catch (const OrvaneCore::TransferError& e) {
    return fromTransfer(e, job);
  } catch (const std::exception& e) {
    return UserFacingError::downloadFailed(e.what());
  } catch (...) {
    // Something not derived from std::exception was thrown, so it offers no text to show.
    return UserFacingError::downloadFailed("an unknown error occurred.");
  }
}

}  // namespace DownloadKit
