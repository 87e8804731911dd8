// The chat-side rules of Quick Ask, the small panel that answers one question
// (often about text selected elsewhere) without opening a chat: which model
// to load when none is, how the selection and question become one prompt,
// the request, and how the streamed answer is cleaned for showing. Nothing
// of an exchange is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <EngineKit/ChatRequest.hpp>

namespace ChatKit::QuickAsk {

inline constexpr std::string_view systemPrompt =
    "You are answering a quick question from a small floating window on the user's computer. Answer directly and "
    "briefly, in the user's language. Use Markdown only when it helps. If text is given between <selection> tags, "
    "the question is about that text.";
// Asked when there is a selection but no question.
inline constexpr std::string_view defaultQuestion = "Explain this.";
inline constexpr std::size_t selectionLimit = 12000;
inline constexpr std::size_t questionLimit = 8000;
// Ends a selection that was cut to the limit.
inline constexpr std::string_view cutNotice = "\n[\u2026 cut: the selection was longer]";

// A model of the library that could answer.
struct Candidate {
  std::string id;
  bool isChat = false;  // not an embedding or reranking model
  bool isAvailable = false;
  std::optional<std::chrono::system_clock::time_point> lastUsedAt;
  std::chrono::system_clock::time_point addedAt;

  bool operator==(const Candidate&) const = default;
};

// The available chat model used last, else (none used) the one added last;
// on equal dates the earlier candidate. Nothing without an available chat
// model.
std::optional<std::string> pickModel(const std::vector<Candidate>& candidates);

// The selection trimmed; nothing when blank; longer than the limit, its
// first 12000 characters and the cut notice.
std::optional<std::string> clipSelection(const std::optional<std::string>& selection);

// The user message: the clipped selection in <selection> tags followed by
// the question (trimmed, 8000 characters at most, "Explain this." when
// empty), or the question alone; nothing when there is nothing to ask.
std::optional<std::string> prompt(std::string_view question, const std::optional<std::string>& selection);

// A streamed request of the system prompt and the user's prompt, with the
// settings' temperature and reply limit and thinking switched off.
EngineKit::ChatRequest request(const std::string& model, const std::string& prompt, double temperature,
                               std::optional<std::int64_t> maxTokens);

// The answer as shown: reasoning blocks removed (an open one hides the rest
// while it streams), then trimmed.
std::string clean(std::string_view answer);

}  // namespace ChatKit::QuickAsk

template <>
struct std::hash<ChatKit::QuickAsk::Candidate> {
  std::size_t operator()(const ChatKit::QuickAsk::Candidate& candidate) const;
};
