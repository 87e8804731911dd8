// One tool call of a stored reply as its row draws it, worked out afresh from
// the call, the live state the session's controller keeps for it and the
// stored tool result: the icon, the title, the status at the right end and
// what the opened row shows (diffs, a patch's files, sub-agents, one box of
// output, result or raw arguments).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Orvane/Views/agent/DiffRows.hpp>

namespace EngineKit {
struct ChatToolCall;
}
namespace ChatKit {
struct StoredMessage;
}
namespace Orvane {
struct AgentCallState;
}

namespace OrvaneViews {

struct ToolCallRowFace {
  enum class Status { none, running, done, failed, refused, skipped, error };
  struct PatchFile {
    std::string title;
    std::optional<ShownDiff> diff;  // only when the file's diff has hunks
    bool operator==(const PatchFile&) const = default;
  };
  struct SubSession {
    std::int64_t index = 0;
    std::string task;
    std::optional<std::string> summary;
    bool operator==(const SubSession&) const = default;
  };

  std::string icon;
  std::string title;
  Status status = Status::none;
  bool parsed = false;
  std::optional<ShownDiff> diff;
  std::vector<PatchFile> patchFiles;
  std::vector<SubSession> subSessions;  // by ascending index
  std::optional<std::string> liveOutput;
  // The stored result, else the raw arguments of an unparsed call.
  std::optional<std::string> box;
  bool operator==(const ToolCallRowFace&) const = default;
};

inline constexpr std::int64_t toolCallDiffCap = 200;
inline constexpr std::int64_t patchFileDiffCap = 120;

ToolCallRowFace toolCallRow(const EngineKit::ChatToolCall& call, const Orvane::AgentCallState* live,
                            const ChatKit::StoredMessage* result);
// "A__B_C" as "A › B C".
std::string externalToolTitle(const std::string& name);

}  // namespace OrvaneViews
