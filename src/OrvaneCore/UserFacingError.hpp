// The one form in which a failure reaches the user: thirty cases, each with
// a message, one recovery action and the title of the button that offers it.
// It only describes; the view that shows it carries out the action. Thrown as
// an exception where a failure must travel (what() is the message).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "OrvaneCore/desktop/AppPermission.hpp"
#include "OrvaneCore/coding/RawValueEnum.hpp"

namespace OrvaneCore {

class UserFacingError : public std::exception {
 public:
  // Declaration order, which hashing uses.
  enum class Case {
    modelNeedsMoreMemory,
    modelNeedsNewerEngine,
    modelFileDamaged,
    modelFileUnreadable,
    engineMissing,
    engineFailedToStart,
    engineCrashed,
    engineLoadTimedOut,
    engineUnreachable,
    unsupportedMac,
    offline,
    catalogueInvalid,
    notEnoughDiskSpace,
    downloadFailed,
    downloadChecksumMismatch,
    huggingFaceAccessRequired,
    huggingFaceError,
    modelMissing,
    engineUpdateFailed,
    engineRolledBack,
    attachmentTooLong,
    unsupportedFileType,
    imageUnreadable,
    modelCantSeeImages,
    documentHasNoText,
    attachmentNotAllowed,
    invalidJSONSchema,
    actionUnavailable,
    permissionDenied,
    unknown,
  };

  enum class Recovery {
    retry,
    reloadModel,
    pickSmallerModel,
    redownload,
    openStorage,
    checkForUpdates,
    openHuggingFace,
    openHuggingFaceSettings,
    openEngineSettings,
    chooseAnotherFile,
    chooseAnotherAttachment,
    openSystemSettings,
    openHelp,
  };

  struct DiskSpace {
    std::uint64_t needed = 0;
    std::uint64_t available = 0;
    bool operator==(const DiskSpace&) const = default;
  };
  // engineUpdateFailed: engine and reason; engineRolledBack: engine and version.
  struct EngineDetail {
    std::string engine;
    std::string detail;
    bool operator==(const EngineDetail&) const = default;
  };
  // The one text of the cases that carry one (reason, repo, message, extension).
  using Payload = std::variant<std::monostate, std::string, DiskSpace, EngineDetail, AppPermission>;

  // A case without payload.
  explicit UserFacingError(Case c);

  static UserFacingError modelFileUnreadable(std::string reason) {
    return {Case::modelFileUnreadable, std::move(reason)};
  }
  static UserFacingError notEnoughDiskSpace(std::uint64_t needed, std::uint64_t available) {
    return {Case::notEnoughDiskSpace, DiskSpace{needed, available}};
  }
  static UserFacingError downloadFailed(std::string reason) { return {Case::downloadFailed, std::move(reason)}; }
  static UserFacingError huggingFaceAccessRequired(std::string repo) {
    return {Case::huggingFaceAccessRequired, std::move(repo)};
  }
  static UserFacingError huggingFaceError(std::string message) { return {Case::huggingFaceError, std::move(message)}; }
  static UserFacingError modelMissing(std::string reason) { return {Case::modelMissing, std::move(reason)}; }
  static UserFacingError engineUpdateFailed(std::string engine, std::string reason) {
    return {Case::engineUpdateFailed, EngineDetail{std::move(engine), std::move(reason)}};
  }
  static UserFacingError engineRolledBack(std::string engine, std::string version) {
    return {Case::engineRolledBack, EngineDetail{std::move(engine), std::move(version)}};
  }
  // The file's extension without the dot; empty when it has none known.
  static UserFacingError unsupportedFileType(std::string extension) {
    return {Case::unsupportedFileType, std::move(extension)};
  }
  static UserFacingError attachmentNotAllowed(std::string message) {
    return {Case::attachmentNotAllowed, std::move(message)};
  }
  static UserFacingError invalidJSONSchema(std::string problem) {
    return {Case::invalidJSONSchema, std::move(problem)};
  }
  static UserFacingError actionUnavailable(std::string message) {
    return {Case::actionUnavailable, std::move(message)};
  }
  static UserFacingError permissionDenied(AppPermission permission) {
    return {Case::permissionDenied, std::move(permission)};
  }
  static UserFacingError unknown(std::string description) { return {Case::unknown, std::move(description)}; }

  Case kind() const { return case_; }
  const Payload& payload() const { return payload_; }

  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  Recovery recovery() const;
  std::string_view recoveryTitle() const;
  // The details text copied for a bug report: the message, a blank line,
  // then the case and its payload in parentheses.
  std::string debugDescription() const;

  bool operator==(const UserFacingError& other) const { return case_ == other.case_ && payload_ == other.payload_; }

 private:
  UserFacingError(Case c, Payload payload);

  Case case_;
  Payload payload_;
  std::string message_;
};

std::string_view title(UserFacingError::Recovery recovery);

template <>
struct RawValues<UserFacingError::Recovery> {
  using R = UserFacingError::Recovery;
  static constexpr std::string_view typeName = "Recovery";
  static constexpr std::array<std::pair<R, std::string_view>, 13> table{{
      {R::retry, "retry"},
      {R::reloadModel, "reloadModel"},
      {R::pickSmallerModel, "pickSmallerModel"},
      {R::redownload, "redownload"},
      {R::openStorage, "openStorage"},
      {R::checkForUpdates, "checkForUpdates"},
      {R::openHuggingFace, "openHuggingFace"},
      {R::openHuggingFaceSettings, "openHuggingFaceSettings"},
      {R::openEngineSettings, "openEngineSettings"},
      {R::chooseAnotherFile, "chooseAnotherFile"},
      {R::chooseAnotherAttachment, "chooseAnotherAttachment"},
      {R::openSystemSettings, "openSystemSettings"},
      {R::openHelp, "openHelp"},
  }};
};

// Every action in order.
std::array<UserFacingError::Recovery, 13> allRecoveries();

}  // namespace OrvaneCore

template <>
struct std::hash<OrvaneCore::UserFacingError> {
  std::size_t operator()(const OrvaneCore::UserFacingError& e) const noexcept;
};
