#include <ChatKit/retrieval/DocumentRetriever.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/retrieval/DocumentContext.hpp>
#include <ChatKit/retrieval/DocumentFraming.hpp>
#include <ChatKit/retrieval/PassageRanker.hpp>

namespace ChatKit {

namespace TU = OrvaneCore::TextUnits;

RetrievalContext RetrievalContext::forContextTokens(std::int64_t contextLength,
                                                    std::shared_ptr<const DocumentEmbedder> embedder) {
  const double characters = static_cast<double>(contextLength) * 0.6 * 3.5;
  constexpr double limit = 9223372036854775808.0;  // 2^63
  std::int64_t budget = 0;
  if (characters >= limit)
    budget = std::numeric_limits<std::int64_t>::max();
  else if (characters > -limit)
    budget = static_cast<std::int64_t>(characters);
  return RetrievalContext{std::max<std::int64_t>(budget, 2000), std::move(embedder), std::nullopt};
}

RetrievalContext RetrievalContext::forEarlierMessage(std::string newQuestion) const {
  return RetrievalContext{budgetCharacters >= 4000 ? budgetCharacters / 2 : 2000, embedder, std::move(newQuestion)};
}

namespace DocumentRetriever {

std::vector<Excerpt> retrieve(std::string_view question, const std::vector<Document>& documents,
                              const std::optional<std::vector<float>>& queryVector, std::int64_t budget) {
  std::vector<Excerpt> flat;
  for (const auto& document : documents)
    for (std::size_t i = 0; i < document.chunks.size(); ++i)
      flat.push_back(Excerpt{document.key, document.chunks[i].source, i, document.chunks[i].text});
  if (flat.empty()) return {};

  bool useVectors = queryVector.has_value();
  for (const auto& document : documents)
    useVectors = useVectors && document.vectors && document.vectors->size() == document.chunks.size();
  std::optional<std::vector<std::vector<float>>> passageVectors;
  if (useVectors) {
    passageVectors.emplace();
    passageVectors->reserve(flat.size());
    for (const auto& document : documents)
      passageVectors->insert(passageVectors->end(), document.vectors->begin(), document.vectors->end());
  }

  std::vector<std::string> texts;
  texts.reserve(flat.size());
  for (const auto& e : flat) texts.push_back(e.text);
  auto order = PassageRanker::rank(question, texts, useVectors ? queryVector : std::nullopt, passageVectors);
  if (order.empty()) {
    order.resize(flat.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  }

  std::vector<std::size_t> taken;
  std::int64_t total = 0;
  for (std::size_t index : order) {
    const auto cost = static_cast<std::int64_t>(TU::characters(flat[index].text).size()) + framingCost;
    if (cost <= budget - total) {
      taken.push_back(index);
      total += cost;
    } else if (!taken.empty() && total > budget / 10 * 9 + budget % 10 * 9 / 10) {
      break;
    }
  }
  std::sort(taken.begin(), taken.end());
  std::vector<Excerpt> out;
  out.reserve(taken.size());
  for (std::size_t index : taken) out.push_back(std::move(flat[index]));
  return out;
}

std::string frame(const std::vector<Excerpt>& excerpts,
                  const std::vector<std::pair<std::string, std::string>>& documents) {
  std::string out;
  for (const auto& [key, name] : documents) {
    if (!out.empty()) out += "\n\n";
    std::string body;
    for (const auto& e : excerpts) {
      if (e.document != key) continue;
      if (!body.empty()) body += '\n';
      body += "<excerpt";
      if (e.source) body += " source=\"" + DocumentFraming::escape(*e.source) + "\"";
      body += ">\n" + e.text + "\n</excerpt>";
    }
    if (body.empty()) body = placeholder;
    out += "<document name=\"" + DocumentFraming::escape(name) + "\" mode=\"excerpts\">\n" + body + "\n</document>";
  }
  return out;
}

std::string snippet(std::string_view text, std::size_t limit) {
  std::string collapsed;
  bool pendingSpace = false;
  for (std::string_view ch : TU::characters(text)) {
    if (TU::isWhiteSpace(TU::firstCodePoint(ch))) {
      pendingSpace = !collapsed.empty();
      continue;
    }
    if (pendingSpace) collapsed += ' ';
    pendingSpace = false;
    collapsed += ch;
  }
  auto chars = TU::characters(collapsed);
  if (chars.size() <= limit) return collapsed;
  std::size_t end = limit;
  for (std::size_t i = limit; i > 0; --i) {
    if (chars[i - 1] == " ") {
      end = i - 1;
      break;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < end; ++i) out += chars[i];
  return out + "\u2026";
}

}  // namespace DocumentRetriever

}  // namespace ChatKit
