/*
 * Turns text into vectors through a replaceable embed function, and compares a new note with
 * stored ones. The comparison reduces each text to a signature of words and numbers, judges by
 * these first, and asks the vectors only when the word overlap is middling. It therefore still
 * works when embedding failed and no vector is there. The decision is only returned; storing it is
 * left to the caller.
 */
#include <ChatKit/memory/MemoryEmbedder.hpp>

#include <algorithm>
#include <exception>

#include <conc/CancellationToken.hpp>

#include <OrvaneCore/text/TextUnits.hpp>

#include <ChatKit/retrieval/EngineEmbedder.hpp>
#include <ChatKit/retrieval/PassageRanker.hpp>

namespace ChatKit {

std::optional<MemoryEmbedder> MemoryEmbedder::system() { return std::nullopt; }

MemoryEmbedder MemoryEmbedder::overEngine(std::string modelID, std::shared_ptr<const EngineKit::EngineClient> client) {
  // The identifier is handed over here before the next statement moves it into the result;
  // swapping the two would pass on a moved-from string.
  auto embed = engineEmbedder(modelID, std::move(client)).embed;
  return MemoryEmbedder{std::move(modelID), modelRelatedThreshold, std::move(embed)};
}

conc::Task<std::optional<std::vector<float>>> MemoryEmbedder::vector(std::string text) const {
  // Copied first: the embedder may be gone once the call suspends.
  auto call = embed;
  if (!call) co_return std::nullopt;
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  std::vector<std::vector<float>> vectors;
  bool failed = false;
  try {
    vectors = co_await call(std::move(texts));
  } catch (const conc::CancellationError&) {
    // This handler stands before the general one so that a cancellation reaches the caller instead
    // of turning into a missing vector.
    throw;
  } catch (const std::exception&) {
    failed = true;
  }
  if (failed) co_return std::nullopt;
  if (vectors.empty() || vectors.front().empty()) co_return std::nullopt;
  co_return std::move(vectors.front());
}

namespace MemoryDedupe {
namespace {

// The dot counts as part of a token so that "3.5" stays one number. An apostrophe does not, so
// "son's" splits into "son" and "s".
bool isTokenCharacter(std::string_view character) {
  auto cp = OrvaneCore::TextUnits::firstCodePoint(character);
  return cp == '.' || OrvaneCore::TextUnits::isLetter(cp) || OrvaneCore::TextUnits::isNumeric(cp);
}

bool holdsNumber(std::string_view token) {
  for (char32_t cp : OrvaneCore::TextUnits::codePoints(token))
    if (OrvaneCore::TextUnits::isNumeric(cp)) return true;
  return false;
}

// Shared words divided by all distinct words: {a, b, c} and {b, c, d} share 2 of 4, giving 0.5.
// Two empty sets count as equal, which also avoids dividing zero by zero.
double overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  if (a.empty() && b.empty()) return 1.0;
  std::size_t shared = 0;
  for (const auto& w : a) shared += b.count(w);
  return static_cast<double>(shared) / static_cast<double>(a.size() + b.size() - shared);
}

// A note that is pinned or has no source session is not offered for replacement by decide.
bool isProtected(const MemoryItem& item) { return item.pinned || !item.sourceSession; }

}  // namespace

const std::unordered_set<std::string>& stopWords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> out;
    for (const auto& w : PassageRanker::stopWords())
      if (w != "use" && w != "no" && w != "not") out.insert(w);
    for (const char* w : {"user", "user's", "users", "currently", "now", "also", "really"}) out.insert(w);
    return out;
  }();
  return words;
}

// Lengths are in characters and the "ies" rule needs more than 4, so "ties" falls through to the
// second rule and becomes "tie". The result is a key for comparison, not a word to show.
std::string stem(std::string word) {
  auto length = OrvaneCore::TextUnits::characterCount(word);
  if (length > 4 && word.ends_with("ies")) {
    word.resize(word.size() - 3);
    word += 'y';
  } else if (length > 3 && word.ends_with('s') && !word.ends_with("ss")) {
    word.pop_back();
  }
  return word;
}

// The normalized text keeps every token in order, stop words included, while the sets drop order
// and repeats. "Node 20." gives "node 20", words {node} and numbers {20}. A token with any digit,
// such as "v2", goes to the numbers and is not stemmed.
Signature signature(std::string_view text) {
  auto lower = OrvaneCore::TextUnits::lowercased(text);
  std::vector<std::string> tokens;
  std::string current;
  auto finish = [&] {
    auto first = current.find_first_not_of('.');
    // Dots at the ends are punctuation: "20.5." becomes "20.5", and a token of dots alone is
    // dropped.
    if (first != std::string::npos) tokens.push_back(current.substr(first, current.find_last_not_of('.') - first + 1));
    current.clear();
  };
  for (auto character : OrvaneCore::TextUnits::characters(lower)) {
    if (isTokenCharacter(character))
      current += character;
    else
      finish();
  }
  finish();

  Signature sig;
  for (const auto& token : tokens) {
    if (!sig.normalized.empty()) sig.normalized += ' ';
    sig.normalized += token;
    if (holdsNumber(token)) {
      sig.numbers.insert(token);
    } else if (OrvaneCore::TextUnits::characterCount(token) >= 2 && !stopWords().contains(token)) {
      sig.words.insert(stem(token));
    }
  }
  return sig;
}

Decision decide(std::string_view text, const std::optional<std::vector<float>>& vector,
                const std::vector<MemoryItem>& stored, const std::optional<std::string>& modelID) {
  auto fresh = signature(text);
  // A text of stop words alone has nothing to compare, so it counts as new even if the same text
  // is stored.
  if (fresh.words.empty() && fresh.numbers.empty()) return Add{};
  std::optional<UUID> updateTarget, protectedMatch;
  for (const auto& item : stored) {
    auto old = signature(item.text);
    if (old.normalized == fresh.normalized) return Duplicate{item.id};
    const double shared = overlap(fresh.words, old.words);
    if (fresh.numbers == old.numbers) {
      if (shared >= 0.8) return Duplicate{item.id};
      // Vectors are comparable only when they come from the same model, so both the identifier and
      // a decodable stored vector are required before the cosine counts.
      if (shared >= 0.5 && vector && modelID && item.embeddingModel == *modelID && item.embedding) {
        if (auto decoded = MemoryVector::decode(*item.embedding);
            decoded && PassageRanker::cosine(*vector, *decoded) >= 0.9)
          return Duplicate{item.id};
      }
      continue;
    }
    // Same words with different numbers means a changed value: "Node 20" stored and "Node 22" new.
    // The target is only remembered, because a later note may still prove to be a duplicate, which
    // wins.
    if (!updateTarget && !fresh.numbers.empty() && !old.numbers.empty() && fresh.words == old.words) {
      if (!isProtected(item))
        updateTarget = item.id;
      else if (!protectedMatch)
        protectedMatch = item.id;
    }
  }
  if (updateTarget) return Updates{*updateTarget};
  // When only a protected note matches, the new text is reported as its duplicate, so the
  // protected note keeps its old number and no second note contradicts it.
  if (protectedMatch) return Duplicate{*protectedMatch};
  return Add{};
}

}  // namespace MemoryDedupe

}  // namespace ChatKit
