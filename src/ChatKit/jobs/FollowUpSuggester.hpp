// Follow-up suggestions: the request that asks a model for a few short next
// questions after a reply, the reading of its answer into clean suggestions,
// and the job that picks the thread's last exchange and runs the request.
// Nothing is stored.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <conc/Task.hpp>
#include <EngineKit/ChatEngine.hpp>
#include <EngineKit/ChatRequest.hpp>

#include <ChatKit/records/UUID.hpp>

namespace ChatKit {

class ChatStore;

namespace FollowUpSuggester {

// How many suggestions are asked for, and the most kept.
inline constexpr std::size_t suggestionCount = 3;
// Fewer usable lines than this give no suggestions at all.
inline constexpr std::size_t minSuggestions = 2;
inline constexpr std::size_t promptUserCharacters = 1200;
// The end of the reply is what the next question follows from.
inline constexpr std::size_t promptReplyCharacters = 1500;
inline constexpr std::size_t maxCharacters = 90;
inline constexpr std::size_t maxWords = 16;
inline constexpr std::chrono::seconds timeLimit{10};

// A streamed request with one user message asking for three next questions;
// temperature 0.5, 120 tokens at most, thinking switched off.
EngineKit::ChatRequest request(const std::string& model, std::string_view user, std::string_view reply);

// The suggestions in a model's answer: reasoning removed, one per line, list
// markers, quotes and emphasis trimmed; headings, placeholders, long lines,
// repeats and the user's own question skipped; at most three, and none when
// fewer than two are left.
std::vector<std::string> parse(std::string_view answer, std::string_view userText);

// True when the limit does not apply, or `elapsed` is at most the limit.
bool isWithinTimeLimit(bool applies, std::chrono::nanoseconds elapsed);

// Suggestions for the thread's last exchange: its last user message (folded
// messages left out) and the plain reply that ends the thread after it. No
// request and no suggestions when the thread has no user message, nothing
// after it, a last message that is no assistant reply with text, or a tool
// call or tool message after it. Errors of the store and the stream pass
// through.
conc::Task<std::vector<std::string>> suggest(ChatStore& store, UUID threadID, const EngineKit::ChatEngine& engine,
                                             std::string model);

}  // namespace FollowUpSuggester
}  // namespace ChatKit
