/*
 * Checks the errors that the app shows to a person: the wording, the suggested recovery, the
 * button label, equality and hashing, the debug text, and that the wording suits this platform.
 * The first test is a table that pairs each error with what it must produce, and the later tests
 * look at one property at a time. Errors without a payload are built from a bare case, while those
 * with one come from named factories that put the payload into the message. The last test gathers
 * texts from errors, recoveries, permissions, appearance choices and help topics and searches them
 * all with a single pattern.
 */
#include <OrvaneCore/desktop/Appearance.hpp>
#include <OrvaneCore/guide/HelpLibrary.hpp>
#include <OrvaneCore/UserFacingError.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <unordered_set>

namespace OrvaneCore {
namespace {

using E = UserFacingError;
using Recovery = UserFacingError::Recovery;

TEST(UserFacingError, EveryCaseHasItsMessageRecoveryAndButton) {
  // One expected outcome. The button is stored separately from the recovery because it does not
  // follow from it alone: modelCantSeeImages shares pickSmallerModel with two other errors but has
  // a button of its own.
  struct Row {
    UserFacingError error;
    std::string message;
    Recovery recovery;
    std::string button;
  };
  // Some cases appear twice because the payload changes the sentence. An empty file extension
  // gives the general "this kind of file" wording while "xyz" is named with a dot, and an empty
  // attachmentNotAllowed reason gives an empty message that still has a recovery and a button.
  // Disk sizes are decimal gigabytes with one digit after the point, so 1'200'000'000 bytes reads
  // as 1.2 GB.
  const std::vector<Row> rows{
      {E(E::Case::modelNeedsMoreMemory),
       "This model needs more memory than your computer has free. Try a smaller version.", Recovery::pickSmallerModel,
       "Pick a Smaller Model"},
      {E(E::Case::modelNeedsNewerEngine), "This model needs a newer engine. Check for engine updates.",
       Recovery::checkForUpdates, "Check for Updates"},
      {E(E::Case::modelFileDamaged), "The model file looks damaged. Re-download it.", Recovery::redownload,
       "Re-download"},
      {E::modelFileUnreadable("bad header"), "This file can't be used as a model: bad header",
       Recovery::chooseAnotherFile, "Choose Another File"},
      {E(E::Case::engineMissing), "The AI engine is missing from this copy of the app. Please reinstall Orvane.",
       Recovery::openHelp, "Get Help"},
      {E(E::Case::engineFailedToStart),
       "The AI engine couldn't start. Try again, or restart your computer if it keeps happening.",
       Recovery::reloadModel, "Reload Model"},
      {E(E::Case::engineCrashed), "The model stopped unexpectedly.", Recovery::reloadModel, "Reload Model"},
      {E(E::Case::engineLoadTimedOut),
       "The model took too long to load. If it's on an external drive, try moving it to your computer.",
       Recovery::reloadModel, "Reload Model"},
      {E(E::Case::engineUnreachable), "Lost contact with the AI engine. Try loading the model again.",
       Recovery::reloadModel, "Reload Model"},
      {E(E::Case::unsupportedMac), "Orvane can't run on this computer. It needs a 64-bit Linux system.",
       Recovery::openHelp, "Get Help"},
      {E(E::Case::offline), "You're offline. Connect to the internet to download models.", Recovery::retry, "Retry"},
      {E(E::Case::catalogueInvalid), "The model list couldn't be updated, so Orvane is using the last good copy.",
       Recovery::retry, "Retry"},
      {E::notEnoughDiskSpace(5'000'000'000, 1'200'000'000),
       "Not enough free disk space: this needs about 5.0 GB and 1.2 GB is free.", Recovery::openStorage,
       "Open Storage"},
      {E::downloadFailed("timed out"), "The download failed: timed out", Recovery::retry, "Retry"},
      {E(E::Case::downloadChecksumMismatch),
       "The downloaded file didn't match the expected checksum, so it was deleted. Try downloading again.",
       Recovery::retry, "Retry"},
      {E::huggingFaceAccessRequired("meta/llama"),
       "meta/llama needs you to accept its licence on Hugging Face and add a Hugging Face token in Settings.",
       Recovery::openHuggingFace, "Open Hugging Face"},
      {E::huggingFaceError("rate limited"), "Hugging Face said: rate limited", Recovery::openHuggingFaceSettings,
       "Hugging Face Settings"},
      {E::modelMissing("folder moved"), "This model's files can't be found: folder moved", Recovery::redownload,
       "Re-download"},
      {E::engineUpdateFailed("llama.cpp", "no space"),
       "The llama.cpp engine couldn't be updated, so Orvane keeps using the current version: no space",
       Recovery::checkForUpdates, "Check for Updates"},
      {E::engineRolledBack("MLX", "0.3.1"),
       "The new MLX engine kept failing to load models, so Orvane went back to version 0.3.1.",
       Recovery::openEngineSettings, "Engine Settings"},
      {E(E::Case::attachmentTooLong), "This document is too long for this model's memory.", Recovery::pickSmallerModel,
       "Pick a Smaller Model"},
      {E::unsupportedFileType(""), "Orvane can't read this kind of file.", Recovery::chooseAnotherFile,
       "Choose Another File"},
      {E::unsupportedFileType("xyz"), "Orvane can't read .xyz files. Try a PDF, Word, text or code file.",
       Recovery::chooseAnotherFile, "Choose Another File"},
      {E(E::Case::imageUnreadable), "This image couldn't be opened. Try saving it as a JPEG or PNG.",
       Recovery::chooseAnotherFile, "Choose Another File"},
      {E(E::Case::modelCantSeeImages), "This model can't see images. Choose a model marked \"Sees images\".",
       Recovery::pickSmallerModel, "Pick a Model That Sees Images"},
      {E(E::Case::documentHasNoText),
       "This document has no text the model can read, even after looking for text in its pictures.",
       Recovery::chooseAnotherAttachment, "Attach Another File"},
      {E::attachmentNotAllowed("Folders can't be attached here."), "Folders can't be attached here.",
       Recovery::chooseAnotherAttachment, "Attach Another File"},
      {E::attachmentNotAllowed(""), "", Recovery::chooseAnotherAttachment, "Attach Another File"},
      {E::invalidJSONSchema("no type"), "The JSON schema couldn't be used: no type", Recovery::openHelp, "Get Help"},
      {E::actionUnavailable("Not now."), "Not now.", Recovery::openHelp, "Get Help"},
      {E::permissionDenied(AppPermission::Kind::microphone),
       "Orvane doesn't have Microphone access. Turn it on in your desktop's Settings \u2192 Privacy, then try again.",
       Recovery::openSystemSettings, "Open Settings"},
      {E::permissionDenied(AppPermission::automation("com.apple.mail")),
       "Orvane doesn't have Control Mail access. Turn it on in your desktop's Settings \u2192 Privacy, then try "
       "again.",
       Recovery::openSystemSettings, "Open Settings"},
      {E::unknown("disk I/O error"), "Something went wrong: disk I/O error", Recovery::openHelp, "Get Help"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.message);
    // Code that catches the error as a std::exception sees only what(), so it must carry the same
    // text as message().
    EXPECT_STREQ(row.error.what(), row.message.c_str());
    // The message is streamed to identify the failing row, since the loop has no index in its
    // output.
    EXPECT_EQ(row.error.recovery(), row.recovery) << row.message;
    EXPECT_EQ(row.error.recoveryTitle(), row.button) << row.message;
  }
  // The table covers every one of the thirty cases.
  std::unordered_set<int> seen;
  // Collecting kinds in a set makes repeated cases count once: 33 rows, with three kinds listed
  // twice, leave 30. A new row for a new case raises this number, so the expected count has to
  // change with it.
  for (const auto& row : rows) seen.insert(static_cast<int>(row.error.kind()));
  EXPECT_EQ(seen.size(), 30u);
}

TEST(UserFacingError, RecoveryRawValuesAreCaseSensitive) {
  // Lookup by raw value gives an empty optional for an unknown spelling instead of falling back to
  // some default recovery.
  EXPECT_EQ(fromRawValue<Recovery>("retry"), Recovery::retry);
  EXPECT_EQ(fromRawValue<Recovery>("Retry"), std::nullopt);
  const auto all = allRecoveries();
  // The order matters as well as the contents: openHelp being last is also what the platform
  // wording test relies on when it counts up to it.
  EXPECT_EQ(all.front(), Recovery::retry);
  EXPECT_EQ(all.back(), Recovery::openHelp);
  // Round trip: each recovery's raw value must lead back to that same recovery, which would fail
  // if two of them shared a string.
  for (auto r : all) EXPECT_EQ(fromRawValue<Recovery>(rawValue(r)), r);
  EXPECT_EQ(title(Recovery::chooseAnotherAttachment), "Attach Another File");
}

TEST(UserFacingError, EqualityAndHashFollowCaseAndPayload) {
  // Same case with different payloads, so comparing the case alone would not be enough.
  EXPECT_NE(E::downloadFailed("a"), E::downloadFailed("b"));
  EXPECT_EQ(E(E::Case::offline), E(E::Case::offline));
  // The reverse: the payload is "a" on both sides and only the case differs. The pair with "x" and
  // "y" below does the same for errors that hold two strings.
  EXPECT_NE(E::modelMissing("a"), E::downloadFailed("a"));
  // The payload here is itself a value with a payload, so equality has to reach down to the bundle
  // ID.
  EXPECT_NE(E::permissionDenied(AppPermission::automation("a.b")),
            E::permissionDenied(AppPermission::automation("a.c")));
  EXPECT_NE(E::engineUpdateFailed("x", "y"), E::engineRolledBack("x", "y"));
  // Six insertions with two repeats, offline and notEnoughDiskSpace(1, 2), leave four elements.
  // This needs equal errors to hash alike as well as compare equal.
  std::unordered_set<E> set{E(E::Case::offline),    E(E::Case::offline),         E::downloadFailed("a"),
                            E::downloadFailed("b"), E::notEnoughDiskSpace(1, 2), E::notEnoughDiskSpace(1, 2)};
  EXPECT_EQ(set.size(), 4u);
  // A case that needs a payload can't be built from the bare case; the constructor throws instead
  // of leaving the reason blank.
  EXPECT_THROW(E(E::Case::downloadFailed), std::invalid_argument);
}

TEST(UserFacingError, DebugDescriptionAddsTheWrittenOutCase) {
  // The debug text is the message, a blank line, then the case in parentheses. A case without a
  // payload is written as its name alone.
  EXPECT_EQ(E(E::Case::offline).debugDescription(),
            "You're offline. Connect to the internet to download models.\n\n(offline)");
  // The quotes stay as they are in the message but are escaped in the written-out case, where the
  // payload is a quoted string.
  EXPECT_EQ(E::downloadFailed("timed \"out\"").debugDescription(),
            "The download failed: timed \"out\"\n\n(downloadFailed(reason: \"timed \\\"out\\\"\"))");
  // Cutting off the message by its length leaves just the added part, so this check doesn't depend
  // on how sizes are worded. The case shows the exact byte counts, not rounded gigabytes.
  EXPECT_EQ(E::notEnoughDiskSpace(5, 1).debugDescription().substr(E::notEnoughDiskSpace(5, 1).message().size()),
            "\n\n(notEnoughDiskSpace(needed: 5, available: 1))");
  auto denied = E::permissionDenied(AppPermission::automation("com.apple.Notes"));
  // Nested payloads are written out in full with their label, whereas the huggingFaceError payload
  // below has no label.
  EXPECT_EQ(denied.debugDescription().substr(denied.message().size()),
            "\n\n(permissionDenied(automation(bundleID: \"com.apple.Notes\")))");
  auto hub = E::huggingFaceError("busy");
  EXPECT_EQ(hub.debugDescription().substr(hub.message().size()), "\n\n(huggingFaceError(\"busy\"))");
}

TEST(UserFacingError, TextsShownToAPersonSpeakOfThisComputerAndItsSettings) {
  std::vector<std::string> texts;
  for (const auto& error :
       {E(E::Case::modelNeedsMoreMemory), E(E::Case::engineFailedToStart), E(E::Case::engineLoadTimedOut),
        E(E::Case::unsupportedMac), E::permissionDenied(AppPermission::Kind::microphone)})
    texts.push_back(error.message());
  // Walks the enum by number, which relies on the recoveries being numbered from 0 without gaps
  // and on openHelp being the last. A recovery added after openHelp would not be visited here.
  for (int r = 0; r <= static_cast<int>(Recovery::openHelp); ++r) texts.emplace_back(title(static_cast<Recovery>(r)));
  for (const auto& p : AppPermission::all()) {
    texts.push_back(p.title());
    texts.push_back(p.explanation());
  }
  for (auto choice : {AppearanceChoice::system, AppearanceChoice::light, AppearanceChoice::dark})
    texts.emplace_back(title(choice));
  for (const auto& topic : HelpLibrary::topics()) {
    texts.push_back(topic.title);
    for (const auto& paragraph : topic.paragraphs) texts.push_back(paragraph);
  }
  // The word boundaries limit "Mac" to the whole word, so "Machine" passes. The search is
  // case-sensitive and looks at the shown texts only, so an enumerator such as unsupportedMac may
  // keep its name.
  const std::regex mac(R"(\bMac\b|macOS|System Settings|Apple silicon|Finder)");
  for (const auto& text : texts) EXPECT_FALSE(std::regex_search(text, mac)) << text;
}

}  // namespace
}  // namespace OrvaneCore
