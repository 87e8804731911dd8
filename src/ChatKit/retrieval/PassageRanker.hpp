// Orders passages by how well they answer a question: Okapi BM25 over a
// simple word tokenizer with a fixed English stop-word list, fused by
// reciprocal rank with the cosine similarity of embedding vectors when those
// are given. Nothing is indexed ahead: every call scores what it is given.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace ChatKit::PassageRanker {

// The 75 lower-case stop words.
const std::unordered_set<std::string>& stopWords();

// Lower-cased runs of letters and numbers, at least 2 characters long and not
// stop words, in text order, duplicates kept.
std::vector<std::string> tokens(std::string_view text);

// One score per passage (k1 1.2, b 0.75); all 0 for a query without terms.
std::vector<double> bm25(std::string_view query, const std::vector<std::string>& passages);

// 0 for an empty first vector, unequal lengths, or a zero or NaN sum of squares.
double cosine(const std::vector<float>& a, const std::vector<float>& b);

// Passage indices, best first. Lexical alone (passages without a query term
// left out) unless there is a query vector and one vector per passage; then
// every passage, lexical and semantic orders fused.
std::vector<std::size_t> rank(std::string_view query, const std::vector<std::string>& passages,
                              const std::optional<std::vector<float>>& queryVector = std::nullopt,
                              const std::optional<std::vector<std::vector<float>>>& passageVectors = std::nullopt);

}  // namespace ChatKit::PassageRanker
