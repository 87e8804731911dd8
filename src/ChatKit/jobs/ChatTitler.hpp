// Chat titles written by a language model: the request, the cleaning of the
// model's answer, and the writer that stores a title only while nobody else
// has named the chat.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <conc/Task.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class ChatStore;

namespace ChatTitler {

// A longer title is shortened to this many characters and an ellipsis.
inline constexpr std::size_t maxLength = 60;
// When the chat's own model writes the title: the most characters of the
// first exchange it is asked to read.
inline constexpr std::size_t sharedModelLimit = 6000;

inline constexpr std::size_t promptUserCharacters = 1200;
inline constexpr std::size_t promptAssistantCharacters = 600;
inline constexpr std::size_t maxCleanedCharacters = 80;
inline constexpr std::size_t maxCleanedWords = 12;

// A streamed request with one user message asking for a short title of the
// exchange; low temperature, 48 tokens at most, thinking switched off.
EngineKit::ChatRequest request(const std::string& model, std::string_view user, std::string_view assistant);

// The title in a model's reply: reasoning blocks, labels, quotes and final
// punctuation removed, the first line only; nothing when no usable title is
// left or it is too long.
std::optional<std::string> clean(std::string_view reply);

// The provisional title of a chat: the first line of its first message,
// trimmed, cut to 60 characters at a space with an ellipsis; "New chat" when
// blank.
std::string provisionalTitle(std::string_view firstMessage);

// True while nobody has named the chat: its title is "New chat" or the
// provisional title of its first message.
bool isProvisional(std::string_view title, std::string_view firstMessage);

// Titles the thread from its first user message and the reply to it, and
// returns the title stored; nothing when it should not or could not title (not
// the right exchange, already named, renamed or deleted while the model
// answered, no usable answer). With `sharesChatModel` only right after a short
// first exchange. Errors of the store and of the model's stream pass through.
conc::Task<std::optional<std::string>> writeTitle(ChatStore& store, UUID threadID, const EngineKit::ChatEngine& client,
                                                  std::string model, bool sharesChatModel);

}  // namespace ChatTitler
}  // namespace ChatKit
