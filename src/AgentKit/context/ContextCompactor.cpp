/*
 * Decides when a conversation has grown too long for the model's window and condenses its older
 * part. compact chooses a cut, sets the user's current request aside, shortens kept tool results,
 * asks the engine for a summary and builds a plain one itself if that yields nothing. It then adds
 * the list of tool calls, taking over the list of any earlier summary, so repeated compactions
 * carry the newest calls along. Token estimates go through the same scaling in shouldCompact and
 * compact, so both measure alike. ConversationOrder works separately and reshapes a message list
 * for an engine.
 */
#include <AgentKit/context/ContextCompactor.hpp>

#include <AgentKit/context/ContextTrimmer.hpp>
#include <AgentKit/edits/TextPieces.hpp>
#include <AgentKit/session/TurnRecovery.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>
#include <OrvaneCore/richtext/ReasoningBlocks.hpp>
#include <OrvaneCore/text/TextUnits.hpp>
#include <jsontext/Parse.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace AgentKit {

namespace {

namespace TU = OrvaneCore::TextUnits;
using EngineKit::ChatMessage;
using EngineKit::ChatRole;

std::string leadingText(std::string_view text, std::int64_t count) {
  return std::string(TextPieces::leadingCharacters(text, count));
}

std::string joinedWith(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += separator;
    out += parts[i];
  }
  return out;
}

// Nudges have the user role but are not the user's own request, so they are left out of the stored
// count.
bool isNudgeMessage(const ChatMessage& m) { return m.role == ChatRole::user && TurnRecovery::isNudge(m.content); }

std::vector<std::string> todoEntryLines(const std::vector<AgentTodoItem>& todos) {
  std::vector<std::string> lines;
  for (const auto& item : todos)
    lines.push_back("- [" + std::string(AgentTodoItem::rawValue(item.status)) + "] " + item.content);
  return lines;
}

}  // namespace

// The system role together with the prefix is what isSummary looks for, so a later compaction
// recognises this message and recovers its tool-call list.
ChatMessage ContextCompactor::Result::message() const {
  return ChatMessage(ChatRole::system, compactedText(summary, compactedCount));
}

ContextCompactor::ContextCompactor(std::shared_ptr<const EngineKit::ChatEngine> engine, std::string model,
                                   double threshold, std::int64_t keepRecentMessages,
                                   std::optional<std::int64_t> contextLength, bool keepsRequest,
                                   std::int64_t reservedTokens, double tokenScale)
    : engine(std::move(engine)),
      model(std::move(model)),
      threshold(threshold),
      keepRecentMessages(keepRecentMessages),
      contextLength(contextLength),
      keepsRequest(keepsRequest),
      reservedTokens(std::max<std::int64_t>(reservedTokens, 0)),
      tokenScale(std::max(tokenScale, 1.0)) {}

std::string ContextCompactor::compactedText(std::string_view summary, std::int64_t count) {
  return std::string(summaryPrefix) + std::to_string(count) + " earlier messages]\n\n" + std::string(summary);
}

bool ContextCompactor::isSummary(const ChatMessage& message) {
  return message.role == ChatRole::system && message.content.starts_with(summaryPrefix);
}

// Rounds up, so a fraction never lowers an estimate: 10 tokens at a scale of 1.25 count as 13.
std::int64_t ContextCompactor::scaled(double tokens) const {
  return static_cast<std::int64_t>(std::ceil(tokens * tokenScale));
}

std::int64_t ContextCompactor::scaledEstimate(const std::vector<ChatMessage>& messages) const {
  return scaled(static_cast<double>(ContextTrimmer::estimatedTokens(messages)));
}

// With a known context length three messages are enough, because compact can move the cut forward
// to fit. Without one there must be at least one message more than the number to keep.
bool ContextCompactor::hasEnoughMessages(std::size_t count) const {
  const auto n = static_cast<std::int64_t>(count);
  return contextLength ? n >= 3 : n >= keepRecentMessages + 1;
}

// The steps join without a jump: 1024 gives 256, 2048 gives 512 and 4096 gives 1024.
std::int64_t ContextCompactor::summaryTokenLimit() const {
  if (!contextLength) return 1024;
  if (*contextLength < 1024) return 256;
  if (*contextLength < 4096) return *contextLength / 4;
  return 1024;
}

bool ContextCompactor::shouldCompact(const std::vector<ChatMessage>& messages, std::int64_t window,
                                     std::optional<std::int64_t> promptTokens) const {
  if (!hasEnoughMessages(messages.size())) return false;
  const auto limit = static_cast<std::int64_t>(threshold * static_cast<double>(window));
  // Takes the larger of the reported prompt size and the scaled estimate. The reserve is added
  // only to the estimate, and the reported size is not scaled. With a threshold of 0.8 and a
  // window of 8192 the limit is 6553.
  const auto size =
      std::max(promptTokens.value_or(0), scaledEstimate(messages) + scaled(static_cast<double>(reservedTokens)));
  return size >= limit;
}

// The lists are taken by value so that the coroutine owns them while it waits for the engine. The
// cut starts keepRecentMessages from the end and moves back over tool results, so that these are
// not kept without the message before them that made the calls.
conc::Task<std::optional<ContextCompactor::Result>> ContextCompactor::compact(std::vector<ChatMessage> messages,
                                                                              std::vector<AgentTodoItem> todos) const {
  const std::size_t count = messages.size();
  if (!hasEnoughMessages(count)) co_return std::nullopt;

  // The cut: messages from it on are kept, those before it summarised.
  std::size_t cut = count > static_cast<std::size_t>(std::max<std::int64_t>(keepRecentMessages, 0))
                        ? count - static_cast<std::size_t>(std::max<std::int64_t>(keepRecentMessages, 0))
                        : 0;
  while (cut > 0 && cut < count && messages[cut].role == ChatRole::tool) --cut;
  // Leading system messages, such as an earlier summary, go to the summarised side however many
  // messages are to be kept. If there is nothing else, the cut reaches the end and nothing is
  // compacted.
  std::size_t firstNonSystem = 0;
  while (firstNonSystem < count && messages[firstNonSystem].role == ChatRole::system) ++firstNonSystem;
  cut = std::max(cut, firstNonSystem);

  std::optional<std::int64_t> target;
  if (contextLength) {
    const auto reserved = scaled(static_cast<double>(reservedTokens));
    // Aims at two fifths of the window left after the reserve, but counts at least a quarter of
    // the window as left. For 8192 with a reserve of 2000 that is 2 * 6192 / 5 = 2476; with a
    // reserve of 7000 it is 2 * 2048 / 5 = 819.
    target = 2 * std::max(*contextLength - reserved, *contextLength / 4) / 5;
    // Moves the cut forward, which keeps fewer messages, until the kept part fits the target.
    while (cut < count && count - cut > 1 &&
           scaledEstimate(std::vector<ChatMessage>(messages.begin() + static_cast<std::ptrdiff_t>(cut),
                                                   messages.end())) > *target) {
      std::size_t next = cut + 1;
      while (next < count && messages[next].role == ChatRole::tool) ++next;
      // Only tool results follow, so moving on would keep nothing. The last group stays whole, and
      // its results are shortened further down instead.
      if (next >= count) break;
      cut = next;
    }
  }
  if (cut == 0 || cut >= count) co_return std::nullopt;

  // The user's current request, taken out of the summarised part.
  std::optional<std::size_t> request;
  if (keepsRequest) {
    // Goes backwards and stops at the newest real user message. If that one lies in the kept part
    // already, request stays unset.
    for (std::size_t i = count; i-- > 0;)
      if (messages[i].role == ChatRole::user && !TurnRecovery::isNudge(messages[i].content)) {
        if (i < cut) request = i;
        break;
      }
  }

  std::vector<ChatMessage> summarised;
  // An unset request equals no index, so then nothing is skipped.
  for (std::size_t i = 0; i < cut; ++i)
    if (i != request) summarised.push_back(messages[i]);
  // Summarising an earlier summary alone would gain nothing.
  if (summarised.empty() || (summarised.size() == 1 && isSummary(summarised.front()))) co_return std::nullopt;

  std::vector<ChatMessage> kept;
  // The request is older than the messages after the cut, so putting it first keeps the order of
  // time.
  if (request) kept.push_back(messages[*request]);
  kept.insert(kept.end(), messages.begin() + static_cast<std::ptrdiff_t>(cut), messages.end());
  if (target) {
    for (auto& message : kept) {
      if (message.role != ChatRole::tool) continue;
      // Measured anew for each message, since results shortened earlier in the loop may already
      // have made enough room.
      const auto whole = scaledEstimate(kept);
      if (whole <= *target) continue;
      const auto own = scaledEstimate({message});
      // The tokens left for this result once the others are counted, divided by the scale to undo
      // it. With a target of 2476, a whole of 4000, an own size of 2000 and a scale of 1, the
      // share is 472 and the allowance 4 * 472 - 200 = 1688 characters. The floor of 600 also
      // covers a negative share, so the kept part can stay above the target.
      const auto share = static_cast<std::int64_t>(static_cast<double>(*target - (whole - own) - 4) / tokenScale);
      const auto allowance = std::max<std::int64_t>(4 * share - 200, 600);
      if (TextPieces::characterCount(message.content) > allowance)
        message.content = TurnRecovery::truncated(message.content, allowance);
    }
  }

  // Differs from the size of the summarised list: the request counts here, while system messages
  // and nudges don't. If an earlier summary, the request, a nudge and three other messages precede
  // the cut, five are summarised and four are stored.
  std::int64_t stored = 0;
  for (std::size_t i = 0; i < cut; ++i)
    if (messages[i].role != ChatRole::system && !isNudgeMessage(messages[i])) ++stored;

  // The summary request.
  const auto tokenLimit = summaryTokenLimit();
  std::string prompt =
      "Summarise the earlier part of this conversation into a concise, structured handoff so the assistant can "
      "continue seamlessly.\nInclude ONLY these sections:\n1. Goal\n2. Key decisions\n3. Files touched\n4. Open "
      "todos\n5. Last user request before handoff\nKeep it under 400 words. Do not invent facts.\n";
  if (!todos.empty()) prompt += "\nOpen todos:\n" + joinedWith(todoEntryLines(todos), "\n");
  if (request)
    prompt += "\nThe user's current request (kept as is, do not repeat it):\n" +
              leadingText(messages[*request].content, 600) + "\n";

  // A budget in characters, three for each token left after the reply limit and 400 more. A length
  // of 8192 gives 3 * (8192 - 1024 - 400) = 20304.
  const std::int64_t budget =
      contextLength ? std::max<std::int64_t>(3 * (*contextLength - tokenLimit - 400), 2000) : 60000;
  // Splits the budget evenly, so 40 messages get 507 characters each. The list can't be empty here
  // because of the return above, which keeps the division valid.
  const std::int64_t lineLength =
      std::clamp<std::int64_t>(budget / static_cast<std::int64_t>(summarised.size()), 160, 1200);
  std::vector<std::string> lines;
  for (const auto& message : summarised) {
    std::string line =
        "[" + std::string(OrvaneCore::rawValue(message.role)) + "] " + leadingText(message.content, lineLength);
    if (message.toolCalls)
      for (const auto& call : *message.toolCalls)
        line += " \u2192 " + call.function.name + "(" + leadingText(call.function.arguments, 160) + ")";
    lines.push_back(std::move(line));
  }
  auto linesSize = [&] {
    std::int64_t total = 0;
    for (const auto& line : lines) total += TextPieces::characterCount(line) + 1;
    return total;
  };
  std::size_t removed = 0;
  // Tool calls and the lower limit of 160 can push the lines over the budget. The oldest go first,
  // except for the very first line, and two lines remain at least.
  while (lines.size() > 2 && linesSize() > budget) {
    lines.erase(lines.begin() + 1);
    ++removed;
  }
  if (removed) lines.insert(lines.begin() + 1, "[\u2026 " + std::to_string(removed) + " messages left out \u2026]");
  prompt += "\nConversation to summarise:\n" + joinedWith(lines, "\n");

  EngineKit::ChatRequest chatRequest(
      model, {ChatMessage(ChatRole::system, std::string(systemLine)), ChatMessage(ChatRole::user, prompt)}, 0.2,
      std::nullopt, tokenLimit);
  // Asks chat templates that know this setting to leave out reasoning, which would use up the
  // small reply limit. Reasoning that comes anyway is stripped below.
  chatRequest.chatTemplateKwargs = std::map<std::string, EngineKit::JSONValue>{{"enable_thinking", false}};

  std::string reply;
  bool failed = false;
  try {
    auto stream = engine->streamChat(std::move(chatRequest));
    while (auto chunk = co_await stream.next()) reply += chunk->content;
  } catch (const conc::CancellationError&) {
    throw;
  } catch (...) {
    // Any error other than cancellation leads to the summary built here; a partly received reply
    // is dropped.
    failed = true;
  }
  // A cancelled reader sees the stream end: that is a cancellation too.
  co_await conc::checkCancellation();

  std::string summary = failed ? std::string() : std::string(TU::trimmed(OrvaneCore::withoutReasoning(reply)));
  if (summary.empty()) {
    std::vector<std::string> parts;
    for (const auto& m : summarised)
      if (m.role == ChatRole::user && !TurnRecovery::isNudge(m.content)) {
        parts.push_back("Goal: " + leadingText(m.content, 400));
        break;
      }
    if (!todos.empty()) parts.push_back("Open todos:\n" + joinedWith(todoEntryLines(todos), "\n"));
    for (auto m = summarised.rbegin(); m != summarised.rend(); ++m)
      if (m->role == ChatRole::assistant && !TU::trimmed(m->content).empty()) {
        parts.push_back("Last note from the assistant: " + leadingText(m->content, 400));
        break;
      }
    summary = "Earlier " + std::to_string(summarised.size()) + " messages were compacted.";
    if (!parts.empty()) summary += "\n\n" + joinedWith(parts, "\n\n");
  }

  // The tool calls already made, earlier summaries' lists included.
  const std::size_t callLimit = !contextLength ? 30 : *contextLength <= 8191 ? 6 : *contextLength <= 16383 ? 12 : 30;
  std::vector<std::string> calls;
  for (const auto& message : summarised) {
    // Only "- " lines after the exact heading are taken over, so bullets in the summary's own text
    // are not mistaken for calls. The heading and the "- " written below must keep matching this
    // check.
    if (isSummary(message)) {
      bool inList = false;
      for (auto line : TextPieces::splitLines(message.content)) {
        if (line == toolCallsHeading)
          inList = true;
        else if (inList && line.starts_with("- "))
          calls.emplace_back(line);
      }
    }
    if (message.toolCalls)
      for (const auto& call : *message.toolCalls)
        calls.push_back("- " + call.function.name + "(" + leadingText(call.function.arguments, 120) + ")");
  }
  // Drops the oldest calls and keeps the newest: 6 for a context length up to 8191, 12 up to
  // 16383, otherwise 30.
  if (calls.size() > callLimit) calls.erase(calls.begin(), calls.end() - static_cast<std::ptrdiff_t>(callLimit));
  if (!calls.empty()) summary += "\n\n" + std::string(toolCallsHeading) + "\n" + joinedWith(calls, "\n");

  co_return Result(std::move(summary), static_cast<std::int64_t>(summarised.size()), std::move(kept), stored,
                   request.has_value());
}

namespace ConversationOrder {

// Empty text counts as valid, so normalized leaves it as it is. Other JSON values such as [1] do
// not count, and text that fails to parse gives a discarded value.
bool isObjectArguments(std::string_view arguments) {
  const auto text = TU::trimmed(arguments);
  if (text.empty()) return true;
  const auto parsed = jsontext::parseOrDiscarded(text);
  return !parsed.is_discarded() && parsed.is_object();
}

std::vector<ChatMessage> normalized(std::vector<ChatMessage> messages) {
  std::vector<ChatMessage> system;
  std::vector<ChatMessage> rest;
  // Both groups keep their order, but system messages from the middle of the conversation move to
  // the front.
  for (auto& m : messages) (m.role == ChatRole::system ? system : rest).push_back(std::move(m));
  // A list cut by compaction may begin with an assistant message, so a user message is put before
  // it.
  if (!rest.empty() && rest.front().role != ChatRole::user)
    rest.insert(rest.begin(), ChatMessage(ChatRole::user, std::string(continuePrompt)));
  // Only the arguments are replaced; the call itself stays, so a tool result that answers it still
  // has its partner.
  for (auto& m : rest)
    if (m.toolCalls)
      for (auto& call : *m.toolCalls)
        if (!isObjectArguments(call.function.arguments)) call.function.arguments = "{}";
  if (system.empty()) return rest;
  if (system.size() > 1) {
    std::vector<std::string> contents;
    // Empty contents are skipped so that they leave no stray blank lines between the joined ones.
    for (const auto& m : system)
      if (!m.content.empty()) contents.push_back(m.content);
    system.front().content = joinedWith(contents, "\n\n");
  }
  rest.insert(rest.begin(), std::move(system.front()));
  return rest;
}

}  // namespace ConversationOrder

}  // namespace AgentKit
