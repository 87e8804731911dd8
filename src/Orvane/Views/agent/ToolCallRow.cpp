/*
 * Works out everything a tool call's row shows from three sources: the call, its live state and
 * its stored result. toolCallRow() parses the arguments first, since icon, title and diffs depend
 * on whether that succeeds, then picks the status and fills the opened row. Either pointer may be
 * null, and each part has its own order of preference between the two. It keeps no state, so equal
 * inputs can be compared as equal faces.
 */
#include <Orvane/Views/agent/ToolCallRow.hpp>

#include <variant>

#include <AgentKit/diff/UnifiedDiff.hpp>
#include <AgentKit/patches/FilePatch.hpp>
#include <AgentKit/tools/ToolInvocation.hpp>
#include <ChatKit/records/StoredMessage.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/ToolCallLabels.hpp>

namespace OrvaneViews {

namespace {

using Status = ToolCallRowFace::Status;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. from must not be empty: it would match at every position and the text would
// grow without end.
std::string replacedAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The edits' texts joined by a line holding only "⋯".
std::string joinedEdits(const std::vector<AgentKit::FileEdit>& edits, bool news) {
  std::string joined;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (i > 0) joined += "\n\u22EF\n";
    joined += news ? edits[i].new_ : edits[i].old;
  }
  return joined;
}

// The preview of what a parsed call changes, from its arguments alone.
std::optional<AgentKit::UnifiedDiff> callDiff(const AgentKit::ToolInvocation& invocation) {
  using I = AgentKit::ToolInvocation;
  // A written file has no old text here, so the preview does not compare it with what is on disk.
  if (const auto* write = invocation.get<I::WriteFile>()) {
    return AgentKit::UnifiedDiff(write->path, std::nullopt, write->content);
  }
  if (const auto* edit = invocation.get<I::EditFile>()) return AgentKit::UnifiedDiff(edit->path, edit->old, edit->new_);
  if (const auto* multi = invocation.get<I::MultiEdit>()) {
    return AgentKit::UnifiedDiff(multi->path, joinedEdits(multi->edits, false), joinedEdits(multi->edits, true));
  }
  // Other calls have no single diff; a patch gets one for each file in toolCallRow().
  return std::nullopt;
}

Status liveStatus(const AgentKit::ToolOutcome& outcome) {
  switch (outcome.kind) {
    case AgentKit::ToolOutcome::Kind::done: return Status::done;
    case AgentKit::ToolOutcome::Kind::failed: return Status::failed;
    case AgentKit::ToolOutcome::Kind::refused: return Status::refused;
    case AgentKit::ToolOutcome::Kind::skipped: return Status::skipped;
  }
  return Status::none;
}

// Goes by the first characters alone: {"error":"x"} and "Refused by the user" both give error,
// while any other text gives none, because stored text alone does not prove success.
Status storedStatus(const std::string& content) {
  return content.starts_with("{\"error\"") || content.starts_with("Refused") ? Status::error : Status::none;
}

}  // namespace

std::string externalToolTitle(const std::string& name) {
  // The double underscore has to go first; the other way round "A__B" would become "A  B" with two
  // spaces and lose its separator.
  return replacedAll(replacedAll(name, "__", " \u203A "), "_", " ");
}

ToolCallRowFace toolCallRow(const EngineKit::ChatToolCall& call, const Orvane::AgentCallState* live,
                            const ChatKit::StoredMessage* result) {
  ToolCallRowFace face;
  auto parse = AgentKit::ToolInvocation::parse(call.function.name, call.function.arguments);
  // Points into parse, which therefore has to stay alive and unchanged until the face is complete.
  const auto* parsed = std::get_if<AgentKit::ToolInvocation::Parsed>(&parse);
  face.parsed = parsed != nullptr;
  if (parsed) {
    face.icon = std::string(Orvane::toolSymbolName(parsed->invocation.toolName()));
    face.title = Orvane::toolCallLabel(parsed->invocation);
  } else {
    face.icon = "wrench.and.screwdriver";
    if (live && live->externalTitle) {
      face.title = *live->externalTitle;
    } else {
      // Without a ready title the external name is made readable; with neither, the raw function
      // name is marked as unreadable.
      face.title = live && live->externalName ? externalToolTitle(*live->externalName)
                                              : call.function.name + " (unreadable call)";
    }
  }

  // A live outcome wins because it tells done, failed, refused and skipped apart, which the stored
  // text cannot. Live state with neither outcome nor result means the call still runs; with no
  // source at all the status stays none.
  if (live && live->outcome) {
    face.status = liveStatus(*live->outcome);
  } else if (result) {
    face.status = storedStatus(result->content);
  } else if (live) {
    face.status = Status::running;
  }

  if (parsed) {
    if (const auto diff = callDiff(parsed->invocation)) face.diff = shownDiff(*diff, toolCallDiffCap);
    if (const auto* patch = parsed->invocation.get<AgentKit::ToolInvocation::ApplyPatch>()) {
      for (const auto& preview : AgentKit::PatchPreview::previews(patch->patch)) {
        ToolCallRowFace::PatchFile file{preview.title, std::nullopt};
        // A file without hunks still gets its row, with the title only.
        if (preview.diff && !preview.diff->hunks.empty()) file.diff = shownDiff(*preview.diff, patchFileDiffCap);
        face.patchFiles.push_back(std::move(file));
      }
    }
  }
  if (live) {
    for (const auto& [index, sub] : live->subSessions) face.subSessions.push_back({index, sub.task, sub.summary});
    // Once a result is stored it goes into the box below, so the live output is dropped rather
    // than shown twice.
    if (!live->output.empty() && !result) face.liveOutput = live->output;
  }
  if (result) {
    face.box = result->content;
  } else if (!parsed) {
    // A parsed call without a result leaves the box unset, as its title and diffs already present
    // the arguments.
    face.box = call.function.arguments;
  }
  return face;
}

}  // namespace OrvaneViews
