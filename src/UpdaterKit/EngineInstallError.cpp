/*
 * Builds the texts of installation failures: makeMessage turns case, detail and signer into a
 * clause, and userFacing wraps that clause for display.
 */
#include "UpdaterKit/EngineInstallError.hpp"

namespace UpdaterKit {

// Runs in the constructor, before found_ can be set, so teamIDMismatch calls it again afterwards;
// otherwise its text would say "nobody" even for a known signer.
std::string EngineInstallError::makeMessage() const {
  switch (case_) {
    case Case::download: return "the download failed (" + detail_ + ")";
    case Case::extraction: return "the archive couldn't be unpacked (" + detail_ + ")";
    case Case::missingExecutable: return "the archive doesn't contain " + detail_;
    case Case::signature: return "its code signature is invalid (" + detail_ + ")";
    case Case::teamIDMismatch: return "it is signed by " + found_.value_or("nobody") + " instead of " + detail_;
    case Case::selfTest: return "it didn't start (" + detail_ + ")";
    case Case::io: return detail_;
    case Case::checksumMismatch: return "the download was damaged (checksum mismatch)";
  }
  return detail_;
}

OrvaneCore::UserFacingError EngineInstallError::userFacing(OrvaneCore::EngineID engine) const {
  return OrvaneCore::UserFacingError::engineUpdateFailed(std::string(OrvaneCore::rawValue(engine)), message_);
}

}  // namespace UpdaterKit
