// The rules of document search that need no root state: which documents are
// large enough to be searched by passages, and how a late progress report
// of the indexing is judged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <Orvane/state/ComposerState.hpp>

namespace Orvane::DocumentSearch {

// Context length assumed when neither a chat model nor an inspected model
// tells one.
inline constexpr std::int64_t defaultContextTokens = 8192;
// The context an embedding model is loaded with (its own when smaller).
inline constexpr std::int64_t embedderContextTokens = 2048;

// A document whose text has more characters than this is searched by
// passages: half the budget from a budget of 4000 on, else 2000.
std::int64_t sizeLimit(std::int64_t budgetCharacters);

// The progress after a report of (done, total) chunks for `filename`: the
// new counts while the shown progress still names that file; otherwise the
// report came too late (progress cleared or moved on) and changes nothing.
std::optional<DocumentIndexProgress> reported(const std::optional<DocumentIndexProgress>& current,
                                              const std::string& filename, std::int64_t done, std::int64_t total);

}  // namespace Orvane::DocumentSearch
