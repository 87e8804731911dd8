/*
 * Shortens a chat history by swapping older tool results for one-line descriptions of the calls
 * behind them. trim compares the budget with the size and returns early if it fits; otherwise it
 * finds the last user message, indexes the tool calls by id and walks the results before that
 * message, oldest first. For a result it asks summary for a line, which parses the matching call
 * and words the line by payload type. Replacements are collected during the walk and written at
 * the end, because the index holds pointers into the message list.
 */
#include <AgentKit/context/ContextTrimmer.hpp>

#include <AgentKit/tools/ToolInvocation.hpp>
#include <AgentKit/edits/TextPieces.hpp>

#include <algorithm>
#include <map>

namespace AgentKit::ContextTrimmer {

namespace {

using EngineKit::ChatMessage;
using EngineKit::ChatRole;

// The first line that is not empty (lines split at line feeds), or nothing.
std::string firstNonEmptyLine(std::string_view text) {
  for (auto line : TextPieces::splitLines(text))
    if (!line.empty()) return std::string(line);
  return {};
}

// For results whose first line already says what happened: "done\nmore" becomes "[trimmed] done",
// while content made of line feeds alone falls back to the 'otherwise' wording.
std::string trimmedFirstLineOr(std::string_view text, std::string_view otherwise) {
  auto line = firstNonEmptyLine(text);
  return "[trimmed] " + (line.empty() ? std::string(otherwise) : line);
}

}  // namespace

std::int64_t estimatedTokens(const std::vector<ChatMessage>& messages) {
  std::int64_t total = 0;
  for (const auto& message : messages) {
    std::int64_t characters = TextPieces::characterCount(message.content);
    if (message.toolCalls)
      for (const auto& call : *message.toolCalls)
        characters +=
            TextPieces::characterCount(call.function.name) + TextPieces::characterCount(call.function.arguments);
    // The division rounds down per message: 10 characters of content plus a call with 4 of name
    // and 10 of arguments give 24 / 4 + 4 = 10. An empty message still costs 4.
    total += characters / 4 + 4;
  }
  return total;
}

std::string summary(const ChatMessage& result, const EngineKit::ChatToolCall* call) {
  const auto& content = result.content;
  // Line feeds plus one: "a\nb" counts 2, and so does "a\n"; empty content counts 1.
  const std::string lines = std::to_string(std::count(content.begin(), content.end(), '\n') + 1);
  const std::string fallback = "[earlier tool result trimmed: " + lines + " lines]";
  // Without a call, or with arguments that don't parse, there is nothing to word the line after,
  // so the line count has to do.
  if (!call) return fallback;
  auto parsed = ToolInvocation::parse(call->function.name, call->function.arguments);
  const auto* ok = std::get_if<ToolInvocation::Parsed>(&parsed);
  if (!ok) return fallback;
  using T = ToolInvocation;
  const auto& invocation = ok->invocation;
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, T::ListFiles>) {
          std::string out = "[trimmed] listed " + p.path;
          if (p.glob) out += " (" + *p.glob + ")";
          return out + ", " + lines + " entries";
        } else if constexpr (std::is_same_v<P, T::ReadFile>) {
          return "[trimmed] read " + p.path + ", " + lines + " lines shown";
        } else if constexpr (std::is_same_v<P, T::Search>) {
          return "[trimmed] searched /" + p.pattern + "/, " + lines + " result lines";
        } else if constexpr (std::is_same_v<P, T::Glob>) {
          return "[trimmed] glob " + p.pattern + ", " + lines + " matches";
        } else if constexpr (std::is_same_v<P, T::RunCommand>) {
          // The cut at 80 characters keeps a long script from filling the summary.
          return "[trimmed] ran `" + std::string(TextPieces::leadingCharacters(p.command, 80)) +
                 "`: " + firstNonEmptyLine(content);
        } else if constexpr (std::is_same_v<P, T::TodoWrite>) {
          return "[trimmed] updated todo list";
        } else if constexpr (std::is_same_v<P, T::GitStatus>) {
          return "[trimmed] git status, " + lines + " lines";
        } else if constexpr (std::is_same_v<P, T::GitDiff>) {
          std::string out = "[trimmed] git diff";
          if (p.path) out += " " + *p.path;
          return out + ", " + lines + " lines";
        } else if constexpr (std::is_same_v<P, T::GitLog>) {
          return "[trimmed] git log, " + lines + " commits";
        } else if constexpr (std::is_same_v<P, T::ListSkills>) {
          return "[trimmed] listed skills";
        } else if constexpr (std::is_same_v<P, T::ReadSkill>) {
          return "[trimmed] read skill " + p.name;
        } else if constexpr (std::is_same_v<P, T::ReadSession>) {
          return "[trimmed] read session " + p.sessionID + ", " + lines + " lines";
        } else if constexpr (std::is_same_v<P, T::Explore>) {
          return "[trimmed] explored " + std::to_string(p.tasks.size()) + " sub-tasks";
        } else if constexpr (std::is_same_v<P, T::GitCommit>) {
          return trimmedFirstLineOr(content, "git commit");
        } else {
          // write_file, edit_file, delete_file, multi_edit, apply_patch, delegate
          return trimmedFirstLineOr(content, "file change");
        }
      },
      invocation.payload);
}

std::vector<ChatMessage> trim(std::vector<ChatMessage> messages, std::int64_t contextLength,
                              std::optional<std::int64_t> reportedTokens, double fraction) {
  const auto budget = static_cast<std::int64_t>(fraction * static_cast<double>(contextLength));
  // The larger count wins, so a low estimate can't hide an overflow the engine reported. With a
  // context of 8,000 and a fraction of 0.75 the budget is 6,000; an estimate of 5,000 and a report
  // of 6,500 still leave 500 to trim.
  std::int64_t used = std::max(estimatedTokens(messages), reportedTokens.value_or(0));
  if (budget >= used) return messages;

  // Messages from the last user message on are the current turn and stay whole. With no user
  // message the limit stays at the end, and the newest results may be replaced too.
  std::size_t limit = messages.size();
  for (std::size_t i = messages.size(); i-- > 0;)
    if (messages[i].role == ChatRole::user) {
      limit = i;
      break;
    }

  // The pointers hold as long as neither the messages nor their call lists change. If an id occurs
  // twice, the later call is kept.
  std::map<std::string, const EngineKit::ChatToolCall*> calls;
  for (const auto& message : messages)
    if (message.toolCalls)
      for (const auto& call : *message.toolCalls) calls[call.id] = &call;

  std::vector<std::pair<std::size_t, std::string>> replacements;
  for (std::size_t i = 0; i < limit; ++i) {
    const auto& message = messages[i];
    if (message.role != ChatRole::tool) continue;
    const EngineKit::ChatToolCall* call = nullptr;
    if (message.toolCallID)
      if (auto found = calls.find(*message.toolCallID); found != calls.end()) call = found->second;
    auto line = summary(message, call);
    const auto contentCharacters = TextPieces::characterCount(message.content);
    const auto summaryCharacters = TextPieces::characterCount(line);
    // A line as long as the result or longer would save nothing, so short results stay as they
    // are.
    if (summaryCharacters >= contentCharacters) continue;
    replacements.emplace_back(i, std::move(line));
    // Savings come off in the estimate's unit: 4,060 characters cut to 60 count as 1,000 tokens.
    // The walk ends once the budget holds, so newer results keep their text when the older ones
    // were enough.
    used -= (contentCharacters - summaryCharacters) / 4;
    if (budget >= used) break;
  }
  // Replaced only after the walk: the call index points into the messages.
  for (auto& [index, line] : replacements) messages[index].content = std::move(line);
  return messages;
}

}  // namespace AgentKit::ContextTrimmer
