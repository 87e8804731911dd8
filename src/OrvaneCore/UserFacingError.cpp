/*
 * Turns a failure case and its payload into the sentence shown to the user, the recovery action
 * with its button title, and a detailed text for bug reports. The message is composed once, at
 * construction, from the case and payload, while recovery and titles are looked up from the case
 * on request. Which payload type belongs to which case is a convention that the factories,
 * makeMessage and carriesNothing must all share, because the variant itself does not enforce it.
 * Hashing and equality look at the case and payload and leave the derived message out.
 */
#include "OrvaneCore/UserFacingError.hpp"

#include <stdexcept>

#include "OrvaneCore/text/ByteSize.hpp"

namespace OrvaneCore {

namespace {

using Case = UserFacingError::Case;
using Recovery = UserFacingError::Recovery;

// Indexed by the numeric value of Case, so the order must match the enum exactly:
// modelFileUnreadable has value 3 and reads caseNames[3]. The compiler does not notice two swapped
// names, and a missing one leaves an empty view at the end.
constexpr std::array<std::string_view, 30> caseNames{
    "modelNeedsMoreMemory",
    "modelNeedsNewerEngine",
    "modelFileDamaged",
    "modelFileUnreadable",
    "engineMissing",
    "engineFailedToStart",
    "engineCrashed",
    "engineLoadTimedOut",
    "engineUnreachable",
    "unsupportedMac",
    "offline",
    "catalogueInvalid",
    "notEnoughDiskSpace",
    "downloadFailed",
    "downloadChecksumMismatch",
    "huggingFaceAccessRequired",
    "huggingFaceError",
    "modelMissing",
    "engineUpdateFailed",
    "engineRolledBack",
    "attachmentTooLong",
    "unsupportedFileType",
    "imageUnreadable",
    "modelCantSeeImages",
    "documentHasNoText",
    "attachmentNotAllowed",
    "invalidJSONSchema",
    "actionUnavailable",
    "permissionDenied",
    "unknown",
};

// Guards the public one-argument constructor. Cases fall to true by default, so a new case that
// carries a payload has to be listed here; otherwise it could be built bare and makeMessage would
// then throw std::bad_variant_access when it reads the payload.
bool carriesNothing(Case c) {
  switch (c) {
    case Case::modelFileUnreadable:
    case Case::notEnoughDiskSpace:
    case Case::downloadFailed:
    case Case::huggingFaceAccessRequired:
    case Case::huggingFaceError:
    case Case::modelMissing:
    case Case::engineUpdateFailed:
    case Case::engineRolledBack:
    case Case::unsupportedFileType:
    case Case::attachmentNotAllowed:
    case Case::invalidJSONSchema:
    case Case::actionUnavailable:
    case Case::permissionDenied:
    case Case::unknown: return false;
    default: return true;
  }
}

// Each branch reads the payload alternative its case is paired with, and std::get throws
// std::bad_variant_access if the variant holds another one. A new case therefore needs its branch
// here to agree with its factory.
std::string makeMessage(Case c, const UserFacingError::Payload& payload) {
  // Reads the string only when called. Fetching it up front would throw for each case whose
  // payload is empty or of another type.
  auto text = [&payload]() -> const std::string& { return std::get<std::string>(payload); };
  switch (c) {
    case Case::modelNeedsMoreMemory:
      return "This model needs more memory than your computer has free. Try a smaller version.";
    case Case::modelNeedsNewerEngine: return "This model needs a newer engine. Check for engine updates.";
    case Case::modelFileDamaged: return "The model file looks damaged. Re-download it.";
    case Case::modelFileUnreadable: return "This file can't be used as a model: " + text();
    case Case::engineMissing: return "The AI engine is missing from this copy of the app. Please reinstall Orvane.";
    case Case::engineFailedToStart:
      return "The AI engine couldn't start. Try again, or restart your computer if it keeps happening.";
    case Case::engineCrashed: return "The model stopped unexpectedly.";
    case Case::engineLoadTimedOut:
      return "The model took too long to load. If it's on an external drive, try moving it to your computer.";
    case Case::engineUnreachable: return "Lost contact with the AI engine. Try loading the model again.";
    case Case::unsupportedMac: return "Orvane can't run on this computer. It needs a 64-bit Linux system.";
    case Case::offline: return "You're offline. Connect to the internet to download models.";
    case Case::catalogueInvalid: return "The model list couldn't be updated, so Orvane is using the last good copy.";
    case Case::notEnoughDiskSpace: {
      const auto& space = std::get<UserFacingError::DiskSpace>(payload);
      return "Not enough free disk space: this needs about " + ByteSize::format(space.needed) + " and " +
             ByteSize::format(space.available) + " is free.";
    }
    case Case::downloadFailed: return "The download failed: " + text();
    case Case::downloadChecksumMismatch:
      return "The downloaded file didn't match the expected checksum, so it was deleted. Try downloading again.";
    case Case::huggingFaceAccessRequired:
      return text() + " needs you to accept its licence on Hugging Face and add a Hugging Face token in Settings.";
    case Case::huggingFaceError: return "Hugging Face said: " + text();
    case Case::modelMissing: return "This model's files can't be found: " + text();
    case Case::engineUpdateFailed: {
      const auto& e = std::get<UserFacingError::EngineDetail>(payload);
      return "The " + e.engine + " engine couldn't be updated, so Orvane keeps using the current version: " + e.detail;
    }
    case Case::engineRolledBack: {
      const auto& e = std::get<UserFacingError::EngineDetail>(payload);
      return "The new " + e.engine + " engine kept failing to load models, so Orvane went back to version " + e.detail +
             ".";
    }
    case Case::attachmentTooLong: return "This document is too long for this model's memory.";
    case Case::unsupportedFileType:
      // The extension arrives without its dot, so "heic" becomes "Orvane can't read .heic files."
      // An empty one would leave a stray dot in that sentence, hence the separate wording.
      if (text().empty()) return "Orvane can't read this kind of file.";
      return "Orvane can't read ." + text() + " files. Try a PDF, Word, text or code file.";
    case Case::imageUnreadable: return "This image couldn't be opened. Try saving it as a JPEG or PNG.";
    case Case::modelCantSeeImages: return "This model can't see images. Choose a model marked \"Sees images\".";
    case Case::documentHasNoText:
      return "This document has no text the model can read, even after looking for text in its pictures.";
    // The caller's text is the whole message here, as for actionUnavailable, so it must already be
    // a complete sentence fit for the user.
    case Case::attachmentNotAllowed: return text();
    case Case::invalidJSONSchema: return "The JSON schema couldn't be used: " + text();
    case Case::actionUnavailable: return text();
    case Case::permissionDenied:
      return "Orvane doesn't have " + std::get<AppPermission>(payload).title() +
             " access. Turn it on in your desktop's Settings \u2192 Privacy, then try again.";
    case Case::unknown: return "Something went wrong: " + text();
  }
  // Reached only by a value outside the enum. The switch has no default, which lets compilers warn
  // when a new case lacks a message.
  return {};
}

// A text written out as a quoted literal, quotes and backslashes escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  // Works byte by byte, which is sound for UTF-8 because bytes of multi-byte characters never
  // equal a quote or backslash. The input a"b becomes "a\"b" with its outer quotes. Line breaks
  // and other control characters pass through unchanged.
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string writtenOut(const AppPermission& p) {
  // Indexed by the numeric value of the permission's kind, so these names must stay in the order
  // of AppPermission::Kind.
  static constexpr std::array<std::string_view, 10> names{
      "notifications", "microphone", "speech",        "calendar",        "reminders",
      "contacts",      "automation", "accessibility", "screenRecording", "fullDisk"};
  std::string out(names[static_cast<std::size_t>(p.kind)]);
  // Automation is written with the bundle ID it concerns, giving automation(bundleID: "..."); the
  // other kinds are written as the name alone.
  if (p.kind == AppPermission::Kind::automation) out += "(bundleID: " + quoted(p.bundleID) + ")";
  return out;
}

// The label of the single text payload, or empty for an unlabelled one.
std::string_view textLabel(Case c) {
  switch (c) {
    case Case::modelFileUnreadable:
    case Case::downloadFailed:
    case Case::modelMissing: return "reason";
    case Case::huggingFaceAccessRequired: return "repo";
    // Covers the unlabelled texts, such as unknown, as well as cases without a string.
    // debugDescription asks for a label only once it has found a string payload.
    default: return {};
  }
}

// Returns the case so that the check can sit inside the delegating constructor's argument. It thus
// runs before a message is composed, and a misuse surfaces as std::invalid_argument with a clear
// reason.
Case checkedBare(Case c) {
  if (!carriesNothing(c)) throw std::invalid_argument("this error case needs its payload");
  return c;
}

}  // namespace

UserFacingError::UserFacingError(Case c) : UserFacingError(checkedBare(c), std::monostate{}) {}

// Members are initialised in declaration order: case_, payload_, message_. makeMessage must read
// the members and not the parameter, whose contents have been moved away by then; declaring
// message_ before payload_ would make it read an unconstructed variant.
UserFacingError::UserFacingError(Case c, Payload payload)
    : case_(c), payload_(std::move(payload)), message_(makeMessage(case_, payload_)) {}

// Depends on the case alone, never on the payload. Several cases share an action, so the case
// cannot be worked out from the result.
Recovery UserFacingError::recovery() const {
  switch (case_) {
    case Case::modelNeedsMoreMemory: return Recovery::pickSmallerModel;
    case Case::modelNeedsNewerEngine: return Recovery::checkForUpdates;
    case Case::modelFileDamaged: return Recovery::redownload;
    case Case::modelFileUnreadable: return Recovery::chooseAnotherFile;
    case Case::engineMissing: return Recovery::openHelp;
    case Case::engineFailedToStart:
    case Case::engineCrashed:
    case Case::engineLoadTimedOut:
    case Case::engineUnreachable: return Recovery::reloadModel;
    case Case::unsupportedMac: return Recovery::openHelp;
    case Case::offline:
    case Case::catalogueInvalid: return Recovery::retry;
    case Case::notEnoughDiskSpace: return Recovery::openStorage;
    case Case::downloadFailed:
    case Case::downloadChecksumMismatch: return Recovery::retry;
    case Case::huggingFaceAccessRequired: return Recovery::openHuggingFace;
    case Case::huggingFaceError: return Recovery::openHuggingFaceSettings;
    case Case::modelMissing: return Recovery::redownload;
    case Case::engineUpdateFailed: return Recovery::checkForUpdates;
    case Case::engineRolledBack: return Recovery::openEngineSettings;
    case Case::attachmentTooLong: return Recovery::pickSmallerModel;
    case Case::unsupportedFileType:
    case Case::imageUnreadable: return Recovery::chooseAnotherFile;
    case Case::modelCantSeeImages: return Recovery::pickSmallerModel;
    case Case::documentHasNoText:
    case Case::attachmentNotAllowed: return Recovery::chooseAnotherAttachment;
    case Case::invalidJSONSchema:
    case Case::actionUnavailable: return Recovery::openHelp;
    case Case::permissionDenied: return Recovery::openSystemSettings;
    case Case::unknown: return Recovery::openHelp;
  }
  // Fallback for a value outside the enum, so that the user still gets a usable button.
  return Recovery::openHelp;
}

std::string_view UserFacingError::recoveryTitle() const {
  // This case shares pickSmallerModel with the memory errors, but a smaller model is not the point
  // here, so only the title differs. Calling title(recovery()) directly would miss this wording.
  if (case_ == Case::modelCantSeeImages) return "Pick a Model That Sees Images";
  return title(recovery());
}

// Builds the case and payload in out, then puts the message in front. downloadFailed("timeout")
// ends in (downloadFailed(reason: "timeout")), while unsupportedFileType("heic") has no label and
// ends in (unsupportedFileType("heic")).
std::string UserFacingError::debugDescription() const {
  std::string out(caseNames[static_cast<std::size_t>(case_)]);
  // Tests the payload alternatives in turn. An empty payload matches none of them, which leaves
  // the bare case name.
  if (const auto* s = std::get_if<std::string>(&payload_)) {
    auto label = textLabel(case_);
    out += "(" + (label.empty() ? std::string() : std::string(label) + ": ") + quoted(*s) + ")";
  } else if (const auto* space = std::get_if<DiskSpace>(&payload_)) {
    out += "(needed: " + std::to_string(space->needed) + ", available: " + std::to_string(space->available) + ")";
  } else if (const auto* e = std::get_if<EngineDetail>(&payload_)) {
    // EngineDetail::detail holds a reason for a failed update and a version for a rollback, so the
    // case decides how it is labelled.
    auto second = case_ == Case::engineUpdateFailed ? "reason" : "version";
    out += "(engine: " + quoted(e->engine) + ", " + second + ": " + quoted(e->detail) + ")";
  } else if (const auto* p = std::get_if<AppPermission>(&payload_)) {
    out += "(" + writtenOut(*p) + ")";
  }
  return message_ + "\n\n(" + out + ")";
}

std::string_view title(Recovery recovery) {
  switch (recovery) {
    case Recovery::retry: return "Retry";
    case Recovery::reloadModel: return "Reload Model";
    case Recovery::pickSmallerModel: return "Pick a Smaller Model";
    case Recovery::redownload: return "Re-download";
    case Recovery::openStorage: return "Open Storage";
    case Recovery::checkForUpdates: return "Check for Updates";
    case Recovery::openHuggingFace: return "Open Hugging Face";
    case Recovery::openHuggingFaceSettings: return "Hugging Face Settings";
    case Recovery::openEngineSettings: return "Engine Settings";
    case Recovery::chooseAnotherFile: return "Choose Another File";
    case Recovery::chooseAnotherAttachment: return "Attach Another File";
    case Recovery::openSystemSettings: return "Open Settings";
    case Recovery::openHelp: return "Get Help";
  }
  // Only a value outside the enum gets here, and it yields an empty title.
  return {};
}

std::array<Recovery, 13> allRecoveries() {
  std::array<Recovery, 13> out{};
  // Takes the order from the RawValues table, so that table alone decides it. Both arrays have 13
  // entries; a new action means changing both sizes together.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = RawValues<Recovery>::table[i].first;
  return out;
}

}  // namespace OrvaneCore

// Must agree with operator==, which compares case and payload, so equal errors get equal hashes.
// The message adds nothing, being derived from those two. The function is noexcept, so an
// exception from a nested hash would end the program.
std::size_t std::hash<OrvaneCore::UserFacingError>::operator()(const OrvaneCore::UserFacingError& e) const noexcept {
  using E = OrvaneCore::UserFacingError;
  std::size_t h = static_cast<std::size_t>(e.kind());
  // Multiplication binds tighter than the xor, so this is (h * 1000003) ^ v. For
  // notEnoughDiskSpace, value 12, the first step gives 12000036 ^ v. Since h is multiplied before
  // each value enters, the order of the fields matters and swapping them normally changes the
  // hash.
  auto mix = [&h](std::size_t v) { h = h * 1000003u ^ v; };
  std::visit(
      [&mix](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // An empty payload matches no branch, so its hash is just the case number. A payload type
        // added without a branch would still satisfy equality, but its differing values would all
        // collide.
        if constexpr (std::is_same_v<T, std::string>) {
          mix(std::hash<std::string>{}(v));
        } else if constexpr (std::is_same_v<T, E::DiskSpace>) {
          mix(std::hash<std::uint64_t>{}(v.needed));
          mix(std::hash<std::uint64_t>{}(v.available));
        } else if constexpr (std::is_same_v<T, E::EngineDetail>) {
          mix(std::hash<std::string>{}(v.engine));
          mix(std::hash<std::string>{}(v.detail));
        } else if constexpr (std::is_same_v<T, OrvaneCore::AppPermission>) {
          mix(std::hash<OrvaneCore::AppPermission>{}(v));
        }
      },
      e.payload());
  return h;
}
