// The root state's small value types: the work mode, what the main window
// shows in place of a thread, the status line, the recent errors, the passing
// toast, the kinds of network activity and the progress of an engine install.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <EngineKit/LoadedModel.hpp>
#include <OrvaneCore/ids/EngineID.hpp>
#include <OrvaneCore/ids/EngineVersion.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <OrvaneCore/UserFacingError.hpp>

namespace Orvane {

using OrvaneCore::UUID;

enum class WorkMode { chat, code };

}  // namespace Orvane

template <>
struct OrvaneCore::RawValues<Orvane::WorkMode> {
  using W = Orvane::WorkMode;
  static constexpr std::string_view typeName = "WorkMode";
  static constexpr std::array<std::pair<W, std::string_view>, 2> table{{{W::chat, "chat"}, {W::code, "code"}}};
};

namespace Orvane {

// "chat" or "code".
inline std::string_view rawValue(WorkMode mode) { return OrvaneCore::rawValue(mode); }
// Exactly "chat" or "code"; any other text (other case included) gives none.
inline std::optional<WorkMode> workMode(std::string_view text) { return OrvaneCore::fromRawValue<WorkMode>(text); }

// A screen shown in place of the selected thread, or the sidebar's thread row.
struct SidebarItem {
  enum class Kind { thread, models, downloads };
  Kind kind = Kind::models;
  UUID threadID;  // thread only

  static SidebarItem thread(UUID id) { return {Kind::thread, id}; }
  static SidebarItem models() { return {Kind::models, {}}; }
  static SidebarItem downloads() { return {Kind::downloads, {}}; }

  bool operator==(const SidebarItem& o) const {
    return kind == o.kind && (kind != Kind::thread || threadID == o.threadID);
  }
};

// What the status line shows: a load under way, an error, or the offer to
// roll an engine back.
struct StatusItem {
  struct Loading {
    std::string name;
    EngineKit::LoadPhase phase;
    bool operator==(const Loading&) const = default;
  };
  struct RollbackOffer {
    OrvaneCore::EngineID engine;
    OrvaneCore::EngineVersion version;
    bool operator==(const RollbackOffer&) const = default;
  };
  std::variant<Loading, OrvaneCore::UserFacingError, RollbackOffer> value;

  static StatusItem loading(std::string name, EngineKit::LoadPhase phase) { return {Loading{std::move(name), phase}}; }
  static StatusItem error(OrvaneCore::UserFacingError e) { return {std::move(e)}; }
  static StatusItem rollbackOffer(OrvaneCore::EngineID engine, OrvaneCore::EngineVersion version) {
    return {RollbackOffer{engine, std::move(version)}};
  }

  bool isError() const { return std::holds_alternative<OrvaneCore::UserFacingError>(value); }
  // The error of the error case; none for the others.
  const OrvaneCore::UserFacingError* errorValue() const { return std::get_if<OrvaneCore::UserFacingError>(&value); }

  bool operator==(const StatusItem&) const = default;
};

// One entry of the recent errors, newest first in the root state.
struct RecentError {
  UUID id;
  OrvaneCore::UserFacingError error;
  std::chrono::system_clock::time_point date;
  bool operator==(const RecentError&) const = default;
};

// A passing notice with an optional undo that runs on the main thread. Has no
// equality: every write of the root state's toast is announced.
struct Toast {
  UUID id;
  std::string message;
  std::function<void()> undo;
};

enum class NetworkActivity { catalogue, huggingFace, engines };

struct EngineInstallProgress {
  OrvaneCore::EngineID engine;
  OrvaneCore::EngineVersion version;
  std::uint64_t receivedBytes = 0;
  std::uint64_t totalBytes = 0;
  bool operator==(const EngineInstallProgress&) const = default;
};

}  // namespace Orvane
