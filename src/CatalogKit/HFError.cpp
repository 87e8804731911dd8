/*
 * Builds the errors of the hub client and turns them into what the user sees. The factory
 * functions all go through one private constructor, which also composes the technical text
 * returned by what(). userFacingError makes its own message from the same case and text, without
 * that technical form.
 */
#include "CatalogKit/HFError.hpp"

namespace CatalogKit {

using OrvaneCore::UserFacingError;

// The description is composed up front because what() is noexcept and returns a pointer into this
// object. The body must read text_, since the parameter text has already been moved from.
HFError::HFError(Case c, int status, std::string text) : case_(c), status_(status), text_(std::move(text)) {
  switch (c) {
    case Case::accessRequired: description_ = "HFError.accessRequired(repo: \"" + text_ + "\")"; break;
    case Case::notFound: description_ = "HFError.notFound(repo: \"" + text_ + "\")"; break;
    case Case::server:
      description_ = "HFError.server(status: " + std::to_string(status_) + ", message: \"" + text_ + "\")";
      break;
    case Case::undecodable: description_ = "HFError.undecodable(\"" + text_ + "\")"; break;
    case Case::transport: description_ = "HFError.transport(\"" + text_ + "\")"; break;
    case Case::offline: description_ = "HFError.offline"; break;
  }
}

HFError HFError::accessRequired(std::string repo) { return {Case::accessRequired, 0, std::move(repo)}; }
HFError HFError::notFound(std::string repo) { return {Case::notFound, 0, std::move(repo)}; }
// Only this case carries a status; the others store 0.
HFError HFError::server(int status, std::string message) { return {Case::server, status, std::move(message)}; }
HFError HFError::undecodable(std::string description) { return {Case::undecodable, 0, std::move(description)}; }
HFError HFError::transport(std::string description) { return {Case::transport, 0, std::move(description)}; }
HFError HFError::offline() { return {Case::offline, 0, {}}; }

UserFacingError HFError::userFacingError() const {
  switch (case_) {
    case Case::accessRequired: return UserFacingError::huggingFaceAccessRequired(text_);
    case Case::notFound: return UserFacingError::huggingFaceError(text_ + " was not found on Hugging Face.");
    // Shown without a prefix, because the client already supplies either the hub's message or a
    // full sentence.
    case Case::server: return UserFacingError::huggingFaceError(text_);
    case Case::undecodable: return UserFacingError::huggingFaceError("Unexpected response from Hugging Face: " + text_);
    case Case::transport: return UserFacingError::huggingFaceError(text_);
    case Case::offline: return UserFacingError(UserFacingError::Case::offline);
  }
  return UserFacingError::huggingFaceError(text_);
}

}  // namespace CatalogKit
