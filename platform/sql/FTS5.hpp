// Building FTS5 MATCH patterns from text typed by a user, so that the text is
// only ever searched for and never read as query syntax.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sql {

// Splits text the way FTS5's "ascii" tokenizer does: ASCII letters and digits
// and every byte outside ASCII belong to tokens, every other ASCII character
// separates them, and ASCII capitals become lower case.
std::vector<std::string> fts5AsciiTokens(std::string_view text);

// A prefix query in which every token of the text must match the start of a
// word: "Crème BRÛ" gives "crème* brû*". None when the text holds no token.
// The tokens hold only letters, digits and non-ASCII bytes, and are lower case,
// so none can be an operator (AND, OR, NOT, NEAR), a column filter or a quote.
std::optional<std::string> fts5PrefixPattern(std::string_view text);

// The text as one FTS5 string (matched as a phrase): wrapped in double quotes,
// with any double quote inside doubled.
std::string fts5Phrase(std::string_view text);

}  // namespace sql
