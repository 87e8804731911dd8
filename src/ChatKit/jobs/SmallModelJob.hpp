// What the small model jobs (chat titles, follow-up suggestions, Quick Ask)
// share: their one streamed request with thinking switched off, and the text
// rules that read a short answer back: trimming decoration, counting words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <EngineKit/ChatRequest.hpp>

namespace ChatKit::SmallModelJob {

// A streamed request of `messages` at `temperature`, with the reply limit
// when there is one and the chat-template option "enable_thinking" false;
// no tools, stop words or reply format.
EngineKit::ChatRequest request(const std::string& model, std::vector<EngineKit::ChatMessage> messages,
                               double temperature, std::optional<std::int64_t> maxTokens);

// The text without, at both ends, any character that is one of `decoration`
// or white space.
std::string trimmed(std::string_view text, std::u32string_view decoration);

// The number of non-empty runs between spaces (U+0020).
std::size_t words(std::string_view text);

// The text's last `count` characters (the whole text when it has no more).
std::string trailingCharacters(std::string_view text, std::size_t count);

}  // namespace ChatKit::SmallModelJob
