/*
 * Reads events back out of their variants and gathers them into lists. An accessor gives a copy of
 * the held case or nothing, so a consumer can try them in turn without knowing the case first.
 */
#include <LMCommon/generation/Generation.hpp>

namespace LMCommon {

namespace {

// T must occur exactly once among the variant's alternatives, otherwise get_if does not compile.
template <class T, class Variant>
std::optional<T> caseValue(const Variant& value) {
  if (const T* found = std::get_if<T>(&value)) return *found;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Generation::chunk() const {
  // The text sits inside Chunk, so caseValue would return the wrapper and not the string.
  if (const auto* found = std::get_if<Chunk>(&value)) return found->text;
  return std::nullopt;
}
std::optional<GenerateCompletionInfo> Generation::info() const { return caseValue<GenerateCompletionInfo>(value); }
std::optional<ToolCall> Generation::toolCall() const { return caseValue<ToolCall>(value); }
std::optional<RejectedToolCall> Generation::rejectedToolCall() const { return caseValue<RejectedToolCall>(value); }

std::vector<Generation> Generation::collect(std::optional<std::vector<Generation>> list, Generation event) {
  // The list was passed by value, so a caller that moves it in avoids copying the events gathered
  // so far.
  std::vector<Generation> events = list ? std::move(*list) : std::vector<Generation>{};
  events.push_back(std::move(event));
  return events;
}

std::optional<std::int64_t> TokenGeneration::token() const { return caseValue<std::int64_t>(value); }
std::optional<GenerateCompletionInfo> TokenGeneration::info() const { return caseValue<GenerateCompletionInfo>(value); }

std::vector<TokenGeneration> TokenGeneration::collect(std::optional<std::vector<TokenGeneration>> list,
                                                      TokenGeneration event) {
  std::vector<TokenGeneration> events = list ? std::move(*list) : std::vector<TokenGeneration>{};
  events.push_back(std::move(event));
  return events;
}

}  // namespace LMCommon
