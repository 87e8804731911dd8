/*
 * Turns the program's own values into the hub's usage events and into the coarse classes those
 * events carry. The functions keep no state and send nothing; callers pass the results on to the
 * telemetry interface. The event builders share the helpers for mode, chip and system version, so
 * a value reads the same wherever it is reported. Missing input mostly becomes a fixed fallback
 * such as "unknown", "other" or 0, while unrecognised link kinds and update words give no result.
 */
#include <Orvane/telemetry/UsageReports.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>

#include <OrvaneCore/ids/AppVersion.hpp>

namespace Orvane {

namespace TK = TelemetryKit;
using TE = TK::TelemetryEvent;

Redactor reportRedactor(const std::filesystem::path& modelsRoot, std::vector<std::string> secrets) {
  Redactor redactor;
  // getenv returns null when HOME is unset, and building a string from null is undefined; the home
  // folder then stays empty.
  if (const char* home = std::getenv("HOME")) redactor.homeDirectory = home;
  redactor.modelsRoot = modelsRoot.string();
  redactor.secrets = std::move(secrets);
  redactor.strict = true;
  return redactor;
}

std::string engineCrashClass(const OrvaneCore::UserFacingError& error, std::int32_t exitCode) {
  using Case = OrvaneCore::UserFacingError::Case;
  // The error's kind is tested before the exit status, so a model that ran out of memory and ended
  // with 137 is "oom", not "signal".
  if (error.kind() == Case::modelNeedsMoreMemory) return "oom";
  if (error.kind() == Case::engineFailedToStart) return "startup";
  // The cast turns -9 into 4294967287, which is above 128 and so counts as "signal", as 137 does.
  // 128 itself and 1 fall through to "exit".
  if (static_cast<std::uint32_t>(exitCode) > 128) return "signal";
  if (exitCode != 0) return "exit";
  return "other";
}

DownloadErrorClass downloadErrorClass(const OrvaneCore::UserFacingError& error) {
  using Case = OrvaneCore::UserFacingError::Case;
  switch (error.kind()) {
    case Case::notEnoughDiskSpace: return DownloadErrorClass::diskFull;
    case Case::downloadFailed: {
      std::string reason;
      // A payload of another type leaves the reason empty, and the failure is then classed as
      // network.
      if (const auto* text = std::get_if<std::string>(&error.payload())) reason = *text;
      // Lowering the text lets "Download Cancelled" match "cancel". The parameter is unsigned char
      // because tolower is undefined for negative values other than EOF.
      std::ranges::transform(reason, reason.begin(), [](unsigned char c) { return std::tolower(c); });
      return reason.find("cancel") != std::string::npos ? DownloadErrorClass::cancelled : DownloadErrorClass::network;
    }
    case Case::huggingFaceAccessRequired:
    case Case::huggingFaceError: return DownloadErrorClass::http;
    case Case::offline: return DownloadErrorClass::network;
    case Case::downloadChecksumMismatch: return DownloadErrorClass::checksum;
    default: return DownloadErrorClass::other;
  }
}

std::string reportedAppVersion() { return OrvaneCore::AppVersion::buildText().value_or("unknown"); }

std::string reportedOSVersion(std::string_view version) {
  std::string numbers[3] = {"0", "0", "0"};
  std::size_t at = 0;
  // For "14.5" the first pass reads 14 and moves past the dot, the second reads 5 and reaches the
  // end, and the third number keeps its 0: "14.5.0". A text that does not begin with a digit gives
  // "0.0.0".
  for (int part = 0; part < 3 && at < version.size() && std::isdigit(static_cast<unsigned char>(version[at])); ++part) {
    std::size_t end = at;
    while (end < version.size() && std::isdigit(static_cast<unsigned char>(version[end]))) ++end;
    numbers[part] = std::string(version.substr(at, end - at));
    if (end >= version.size() || version[end] != '.') break;
    // After a trailing dot this equals the text's length, and the bound in the loop's condition
    // stops before reading past the end.
    at = end + 1;
  }
  return numbers[0] + "." + numbers[1] + "." + numbers[2];
}

std::string reportedChip(const HardwareKit::HardwareSnapshot& hardware) {
  return hardware.chip ? hardware.chip->description() : "other";
}

namespace {

TK::TelemetryMode reportedMode(bool power) { return power ? TK::TelemetryMode::power : TK::TelemetryMode::beginner; }

std::int64_t clampedBytes(std::uint64_t bytes) {
  // The minimum is taken while both sides are unsigned, so the cast cannot turn negative:
  // 9223372036854775808 becomes 9223372036854775807.
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace

TE appOpenEvent(std::string appVersion, bool power, std::string_view osVersion) {
  return TE::AppOpen{std::move(appVersion), reportedMode(power), reportedOSVersion(osVersion)};
}

TE hardwareSnapshotEvent(const HardwareKit::HardwareSnapshot& hardware) {
  // Unknown core counts and free space are sent as 0, so a reader of the event cannot tell them
  // from a real zero.
  return TE::HardwareSnapshot{reportedChip(hardware), HardwareKit::rawValue(hardware.memoryTier()),
                              hardware.gpuCores.value_or(0), clampedBytes(hardware.freeDiskBytes.value_or(0))};
}

TE onboardingCompleteEvent(bool power, std::string useCase, const HardwareKit::HardwareSnapshot& hardware) {
  // The memory tier travels as text here but as a number in the hardware snapshot event.
  return TE::OnboardingComplete{reportedMode(power), std::move(useCase),
                                std::to_string(HardwareKit::rawValue(hardware.memoryTier())), reportedChip(hardware)};
}

TE chatTurnEvent(OrvaneCore::EngineID engine, const std::optional<std::string>& variant,
                 const ChatKit::TurnStats& stats, const std::vector<ChatKit::StoredAttachment>& attachments) {
  // Each flag only says whether some attachment has that kind; with no attachments both are false.
  auto has = [&](ChatKit::StoredAttachment::Kind kind) {
    return std::ranges::any_of(attachments, [&](const auto& a) { return a.kind == kind; });
  };
  return TE::ChatTurn{engine,
                      variant ? TK::ModelRef::catalogue(*variant) : TK::ModelRef::local(),
                      stats.tokPerS.value_or(0),
                      stats.tokensIn.value_or(0),
                      has(ChatKit::StoredAttachment::Kind::image),
                      has(ChatKit::StoredAttachment::Kind::document),
                      0};
}

std::optional<TE> deepLinkEvent(std::string_view kind, const std::optional<std::string>& catalogueModelID) {
  auto parsed = OrvaneCore::fromRawValue<TK::DeepLinkKind>(kind);
  if (!parsed) return std::nullopt;
  std::optional<TK::ModelRef> model;
  // For any other link kind the model stays absent, even when the caller passed an identifier.
  if (*parsed == TK::DeepLinkKind::model)
    model = catalogueModelID ? TK::ModelRef::catalogue(*catalogueModelID) : TK::ModelRef::local();
  return TE::DeeplinkOpen{*parsed, std::move(model)};
}

std::optional<UpdateChoice> updateChoice(std::string_view raw) {
  if (raw == "install") return UpdateChoice::install;
  if (raw == "later") return UpdateChoice::later;
  if (raw == "skip") return UpdateChoice::skip;
  return std::nullopt;
}

UpdateChoice updateChoice(UpdatePromptAnswer answer) {
  switch (answer) {
    case UpdatePromptAnswer::install: return UpdateChoice::install;
    case UpdatePromptAnswer::skip: return UpdateChoice::skip;
    // Closing the prompt without a choice counts as later, not as skip.
    case UpdatePromptAnswer::dismiss: break;
  }
  return UpdateChoice::later;
}

std::vector<std::string> allowedUpdateChannels(bool betaUpdates, const std::optional<std::string>& modeText) {
  // An absent mode compares unequal to "power", so it gives the empty list just as any other mode
  // does.
  if (betaUpdates && modeText == "power") return {"beta"};
  return {};
}

TE updatePromptEvent(const std::optional<std::string>& current, std::string offered, UpdateChoice choice) {
  // later is the starting value, kept unless one of the two tests below replaces it.
  TK::UpdatePromptAction action = TK::UpdatePromptAction::later;
  if (choice == UpdateChoice::install) action = TK::UpdatePromptAction::install;
  if (choice == UpdateChoice::skip) action = TK::UpdatePromptAction::skip;
  return TE::AppUpdatePrompt{current.value_or("unknown"), std::move(offered), action};
}

}  // namespace Orvane
