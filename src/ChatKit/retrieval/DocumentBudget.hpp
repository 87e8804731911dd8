// How much of a model's context the documents of a chat may fill, and how
// their size in tokens is judged when no tokenizer is at hand. Every place
// that puts document text in front of a model applies the same budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include <conc/Task.hpp>

namespace ChatKit::DocumentBudget {

// Documents together may use this share of the context window.
inline constexpr double contextShare = 0.6;
// Characters per token when no exact count is available.
inline constexpr double charactersPerToken = 3.5;

// Counts the tokens of a text exactly (a tokenizer); may fail.
using TokenCounter = std::function<conc::Task<std::int64_t>(std::string)>;

// User-perceived characters divided by 3.5, rounded up.
std::int64_t estimatedTokens(std::string_view text);
// contextTokens × 0.6 ≥ tokens, as real numbers.
bool fits(std::int64_t tokens, std::int64_t contextTokens);
// Throws OrvaneCore::UserFacingError (attachmentTooLong) when they do not fit.
void check(std::int64_t tokens, std::int64_t contextTokens);
// The counter's answer when there is a counter and it gives a count of 0 or
// more; else the estimate. A failing counter is no error.
conc::Task<std::int64_t> tokens(std::string text, TokenCounter counter = {});
// The text's tokens counted as above when they fit; attachmentTooLong when not.
conc::Task<std::int64_t> check(std::string text, std::int64_t contextTokens, TokenCounter counter = {});

}  // namespace ChatKit::DocumentBudget
