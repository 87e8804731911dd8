#include <ChatKit/retrieval/PassageRanker.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <unordered_map>

#include <OrvaneCore/text/TextUnits.hpp>

namespace ChatKit::PassageRanker {

namespace TU = OrvaneCore::TextUnits;

namespace {

// Indices sorted by descending score; equal scores keep ascending index order.
std::vector<std::size_t> orderByScore(const std::vector<double>& scores, std::vector<std::size_t> indices) {
  std::stable_sort(indices.begin(), indices.end(), [&](std::size_t a, std::size_t b) { return scores[a] > scores[b]; });
  return indices;
}

}  // namespace

const std::unordered_set<std::string>& stopWords() {
  static const std::unordered_set<std::string> words{
      "the",   "and",   "for",   "are",   "but",  "not",  "you",  "all",  "any",    "can",  "had",   "her",   "was",
      "one",   "our",   "out",   "has",   "have", "his",  "how",  "its",  "may",    "who",  "did",   "get",   "him",
      "she",   "too",   "use",   "that",  "this", "with", "from", "they", "will",   "what", "when",  "which", "their",
      "there", "about", "would", "these", "into", "than", "then", "them", "were",   "been", "being", "does",  "doing",
      "is",    "it",    "in",    "on",    "of",   "to",   "an",   "as",   "at",     "be",   "by",    "or",    "if",
      "so",    "do",    "me",    "my",    "we",   "us",   "no",   "yes",  "please", "tell"};
  return words;
}

std::vector<std::string> tokens(std::string_view text) {
  const std::string lower = TU::lowercased(text);
  const auto& stops = stopWords();
  std::vector<std::string> out;
  std::string run;
  std::size_t runLength = 0;
  auto finish = [&] {
    if (runLength >= 2 && !stops.contains(run)) out.push_back(run);
    run.clear();
    runLength = 0;
  };
  for (std::string_view ch : TU::characters(lower)) {
    char32_t c = TU::firstCodePoint(ch);
    if (TU::isLetter(c) || TU::isNumeric(c)) {
      run += ch;
      ++runLength;
    } else {
      finish();
    }
  }
  finish();
  return out;
}

std::vector<double> bm25(std::string_view query, const std::vector<std::string>& passages) {
  std::vector<double> scores(passages.size(), 0.0);
  std::vector<std::string> terms;
  for (auto& t : tokens(query))
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  if (terms.empty() || passages.empty()) return scores;

  // Only the query's terms are counted; a passage's length counts all its tokens.
  std::unordered_map<std::string, std::size_t> termIndex;
  for (std::size_t i = 0; i < terms.size(); ++i) termIndex.emplace(terms[i], i);
  std::vector<std::vector<std::size_t>> tf(passages.size(), std::vector<std::size_t>(terms.size(), 0));
  std::vector<double> lengths(passages.size(), 0.0);
  std::vector<std::size_t> df(terms.size(), 0);
  double totalLength = 0;
  for (std::size_t p = 0; p < passages.size(); ++p) {
    auto words = tokens(passages[p]);
    lengths[p] = static_cast<double>(words.size());
    totalLength += lengths[p];
    for (const auto& w : words)
      if (auto found = termIndex.find(w); found != termIndex.end()) ++tf[p][found->second];
    for (std::size_t t = 0; t < terms.size(); ++t)
      if (tf[p][t] > 0) ++df[t];
  }
  const double n = static_cast<double>(passages.size());
  const double avgdl = std::max(totalLength / n, 1.0);
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const double d = static_cast<double>(df[t]);
    const double idf = std::log((n - d + 0.5) / (d + 0.5) + 1.0);
    for (std::size_t p = 0; p < passages.size(); ++p) {
      if (tf[p][t] == 0) continue;
      const double f = static_cast<double>(tf[p][t]);
      scores[p] += idf * f * 2.2 / (f + 1.2 * (0.25 + 0.75 * lengths[p] / avgdl));
    }
  }
  return scores;
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  float dot = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  // Written so that a NaN fails the test.
  if (!(aa > 0 && bb > 0)) return 0;
  float result = dot / (std::sqrt(aa) * std::sqrt(bb));
  return static_cast<double>(result);
}

std::vector<std::size_t> rank(std::string_view query, const std::vector<std::string>& passages,
                              const std::optional<std::vector<float>>& queryVector,
                              const std::optional<std::vector<std::vector<float>>>& passageVectors) {
  const auto scores = bm25(query, passages);
  std::vector<std::size_t> matching;
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (scores[i] > 0) matching.push_back(i);
  auto lexical = orderByScore(scores, std::move(matching));
  if (!queryVector || !passageVectors || passageVectors->size() != passages.size()) return lexical;

  std::vector<double> similarity(passages.size());
  for (std::size_t i = 0; i < passages.size(); ++i) similarity[i] = cosine(*queryVector, (*passageVectors)[i]);
  std::vector<std::size_t> all(passages.size());
  std::iota(all.begin(), all.end(), std::size_t{0});
  const auto semantic = orderByScore(similarity, all);

  std::vector<double> fused(passages.size(), 0.0);
  for (std::size_t r = 0; r < semantic.size(); ++r) fused[semantic[r]] += 1.0 / (60.0 + static_cast<double>(r + 1));
  for (std::size_t r = 0; r < lexical.size(); ++r) fused[lexical[r]] += 1.0 / (60.0 + static_cast<double>(r + 1));
  return orderByScore(fused, std::move(all));
}

}  // namespace ChatKit::PassageRanker
