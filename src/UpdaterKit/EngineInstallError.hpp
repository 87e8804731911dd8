// Why installing an engine build failed, with the clause the application
// puts after the engine's name and version.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/UserFacingError.hpp>

namespace UpdaterKit {

class EngineInstallError : public std::exception {
 public:
  enum class Case {
    download,
    extraction,
    missingExecutable,
    signature,
    teamIDMismatch,
    selfTest,
    io,
    checksumMismatch
  };

  static EngineInstallError download(std::string detail) { return {Case::download, std::move(detail)}; }
  static EngineInstallError extraction(std::string detail) { return {Case::extraction, std::move(detail)}; }
  // `relativePath`: where the executable should have been inside the build.
  static EngineInstallError missingExecutable(std::string relativePath) {
    return {Case::missingExecutable, std::move(relativePath)};
  }
  static EngineInstallError signature(std::string detail) { return {Case::signature, std::move(detail)}; }
  static EngineInstallError teamIDMismatch(std::string expected, std::optional<std::string> found) {
    EngineInstallError e{Case::teamIDMismatch, std::move(expected)};
    e.found_ = std::move(found);
    e.message_ = e.makeMessage();
    return e;
  }
  static EngineInstallError selfTest(std::string detail) { return {Case::selfTest, std::move(detail)}; }
  static EngineInstallError io(std::string detail) { return {Case::io, std::move(detail)}; }
  static EngineInstallError checksumMismatch() { return {Case::checksumMismatch, {}}; }

  Case kind() const { return case_; }
  // The case's text (the expected signer for teamIDMismatch).
  const std::string& detail() const { return detail_; }
  const std::optional<std::string>& found() const { return found_; }

  // A lower-case clause, e.g. "the download failed (HTTP 404)".
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // engineUpdateFailed with the engine's name and the message as the reason.
  OrvaneCore::UserFacingError userFacing(OrvaneCore::EngineID engine) const;

  bool operator==(const EngineInstallError& o) const {
    return case_ == o.case_ && detail_ == o.detail_ && found_ == o.found_;
  }

 private:
  EngineInstallError(Case c, std::string detail) : case_(c), detail_(std::move(detail)) { message_ = makeMessage(); }
  std::string makeMessage() const;

  Case case_;
  std::string detail_;
  std::optional<std::string> found_;
  std::string message_;
};

}  // namespace UpdaterKit

template <>
struct std::hash<UpdaterKit::EngineInstallError> {
  std::size_t operator()(const UpdaterKit::EngineInstallError& e) const noexcept {
    std::size_t h = static_cast<std::size_t>(e.kind());
    h = h * 1000003u ^ std::hash<std::string>{}(e.detail());
    return h * 1000003u ^ std::hash<std::string>{}(e.found().value_or("\x01"));
  }
};
