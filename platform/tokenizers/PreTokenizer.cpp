/*
 * Cuts text into the pieces a model encodes, as the pre-tokenizer JSON asks. fromJson maps a type
 * name to a class; the splitting classes find byte ranges by regex, literal or character predicate
 * and hand them to splitByMatches, which decides what becomes of the delimiters. forEachPiece
 * applies such a split to one piece after another and replaces the vector, which lets a Sequence
 * chain several pre-tokenizers. Offsets count bytes within the piece being split, not within the
 * whole input.
 */
#include <tokenizers/PreTokenizer.hpp>

#include <tokenizers/Json.hpp>
#include <tokenizers/Regex.hpp>
#include <tokenizers/Unicode.hpp>

#include <functional>

namespace tokenizers {

using json::Json;
using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// Covers the text with gap and match spans, merges or drops spans by behavior, then copies out the
// non-empty ones. For "a-b" with the match {1, 2}, Removed gives a|b, Isolated a|-|b,
// MergedWithPrevious a-|b and MergedWithNext a|-b.
std::vector<std::string> splitByMatches(const std::string& text, const Ranges& matches, SplitBehavior behavior,
                                        bool invert) {
  struct Span {
    std::size_t b, e;
    bool match;
  };
  std::vector<Span> spans;
  std::size_t last = 0;
  for (const auto& [b, e] : matches) {
    // With invert the gaps count as delimiters and the matches as content, so Removed keeps just
    // what matched. An empty match adds no span of its own but still ends the gap at its position.
    if (b > last) spans.push_back({last, b, invert});
    if (e > b) spans.push_back({b, e, !invert});
    last = e;
  }
  if (last < text.size()) spans.push_back({last, text.size(), invert});

  std::vector<Span> out;
  switch (behavior) {
    case SplitBehavior::Removed:
      for (const auto& s : spans)
        if (!s.match) out.push_back(s);
      break;
    case SplitBehavior::Isolated: out = spans; break;
    case SplitBehavior::MergedWithPrevious: {
      // Only the first of several adjacent delimiters joins the span before it: "a--b" with two
      // one-byte matches gives a-|-|b.
      bool previousMatch = false;
      for (const auto& s : spans) {
        if (s.match && !previousMatch && !out.empty())
          out.back().e = s.e;
        else
          out.push_back(s);
        previousMatch = s.match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      // The same walk from the end, so that a delimiter joins the span after it: "a--b" gives
      // a|-|-b. The spans come out backwards and are turned round again afterwards.
      bool nextMatch = false;
      std::vector<Span> reversed;
      for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
        if (it->match && !nextMatch && !reversed.empty())
          reversed.back().b = it->b;
        else
          reversed.push_back(*it);
        nextMatch = it->match;
      }
      out.assign(reversed.rbegin(), reversed.rend());
      break;
    }
    case SplitBehavior::Contiguous:
      for (const auto& s : spans) {
        // The merged span keeps its match flag, so a whole run of touching matches collapses into
        // one: "a--b" gives a|--|b.
        if (s.match && !out.empty() && out.back().match)
          out.back().e = s.e;
        else
          out.push_back(s);
      }
      break;
  }
  std::vector<std::string> pieces;
  pieces.reserve(out.size());
  for (const auto& s : out)
    if (s.e > s.b) pieces.emplace_back(text, s.b, s.e - s.b);
  return pieces;
}

namespace {

SplitBehavior parseBehavior(const std::string& name) {
  if (name == "Removed") return SplitBehavior::Removed;
  if (name == "Isolated") return SplitBehavior::Isolated;
  if (name == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (name == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (name == "Contiguous") return SplitBehavior::Contiguous;
  throw TokenizerError(TokenizerError::Kind::Format, "unknown split behavior '" + name + "'");
}

// Ranges of consecutive characters for which `pred` holds; each character is
// its own range when `single` is set.
Ranges charRanges(const std::string& text, const std::function<bool(char32_t)>& pred, bool single) {
  Ranges out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t cp = unicode::decode(text, i, len);
    if (pred(cp)) {
      // A range grows only if it ends exactly where this character begins. For digits in "12a3"
      // that gives {0, 2} and {3, 4}; with `single` it is {0, 1}, {1, 2} and {3, 4}.
      if (!single && !out.empty() && out.back().second == i)
        out.back().second = i + len;
      else
        out.emplace_back(i, i + len);
    }
    // Moving on by the decoded length keeps the ranges on character boundaries.
    i += len;
  }
  return out;
}

// Applies `splitOne` to every piece, keeping order.
template <typename F>
void forEachPiece(std::vector<std::string>& pieces, F splitOne) {
  // Results gather in a second vector, so the index handed to splitOne is the piece's place in the
  // old list. A split that returns nothing drops the piece.
  std::vector<std::string> out;
  out.reserve(pieces.size());
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto parts = splitOne(pieces[i], i);
    for (auto& p : parts) out.push_back(std::move(p));
  }
  pieces = std::move(out);
}

// Splits at the matches of a regex or literal. The Whitespace type uses it with invert set, so its
// pattern describes the words to keep: "Hi, you" gives Hi|,|you.
class SplitPreTokenizer final : public PreTokenizer {
 public:
  SplitPreTokenizer(Pattern pattern, SplitBehavior behavior, bool invert)
      : pattern_(std::move(pattern)), behavior_(behavior), invert_(invert) {}
  void preTokenize(std::vector<std::string>& pieces, bool) const override {
    forEachPiece(pieces, [&](const std::string& p, std::size_t) {
      return splitByMatches(p, pattern_.findAll(p), behavior_, invert_);
    });
  }

 private:
  Pattern pattern_;
  SplitBehavior behavior_;
  bool invert_;
};

// Splits at the characters a predicate accepts. `single_` decides whether a run of them is one
// delimiter or several, which shows in the result when the behavior keeps delimiters.
class CharClassPreTokenizer final : public PreTokenizer {
 public:
  CharClassPreTokenizer(std::function<bool(char32_t)> pred, bool single, SplitBehavior behavior)
      : pred_(std::move(pred)), single_(single), behavior_(behavior) {}
  void preTokenize(std::vector<std::string>& pieces, bool) const override {
    forEachPiece(pieces, [&](const std::string& p, std::size_t) {
      return splitByMatches(p, charRanges(p, pred_, single_), behavior_);
    });
  }

 private:
  std::function<bool(char32_t)> pred_;
  bool single_;
  SplitBehavior behavior_;
};

// The alternatives are tried in order, and a word takes one space in front of it along.
// `\s+(?!\S)` therefore gives back the last space of a run: "a", two spaces and "b" split into
// "a", " " and " b".
const char* const kByteLevelPattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Splits first and maps bytes afterwards, because the pattern looks for real spaces, letters and
// digits. Each byte of a part then becomes the one character the table holds for it, so a
// character of several bytes turns into several characters.
class ByteLevelPreTokenizer final : public PreTokenizer {
 public:
  ByteLevelPreTokenizer(bool addPrefixSpace, bool useRegex) : addPrefixSpace_(addPrefixSpace) {
    if (useRegex) regex_ = std::make_unique<Regex>(kByteLevelPattern);
  }
  void preTokenize(std::vector<std::string>& pieces, bool) const override {
    const auto& table = unicode::byteToChar();
    forEachPiece(pieces, [&](const std::string& piece, std::size_t) {
      std::string p = piece;
      // This applies to each piece, not just to the one that starts the input, and an empty piece
      // becomes a single space.
      if (addPrefixSpace_ && (p.empty() || p[0] != ' ')) p.insert(p.begin(), ' ');
      std::vector<std::string> parts;
      if (regex_)
        parts = splitByMatches(p, regex_->findAll(p), SplitBehavior::Isolated);
      else
        parts.push_back(std::move(p));
      for (auto& part : parts) {
        std::string mapped;
        mapped.reserve(part.size() * 2);
        for (unsigned char c : part) unicode::append(mapped, table[c]);
        part = std::move(mapped);
      }
      return parts;
    });
  }

 private:
  bool addPrefixSpace_;
  std::unique_ptr<Regex> regex_;
};

// Writes spaces as a marker and cuts in front of the markers, so a word carries its own: with "_"
// as marker and Always, "Hi you" gives _Hi|_you. Spaces are replaced before the prefix test, so
// text that begins with a space does not get a second marker.
class MetaspacePreTokenizer final : public PreTokenizer {
 public:
  enum class Prepend { Always, First, Never };
  MetaspacePreTokenizer(std::string replacement, Prepend prepend, bool split)
      : replacement_(std::move(replacement)), prepend_(prepend), split_(split) {}
  void preTokenize(std::vector<std::string>& pieces, bool atStart) const override {
    forEachPiece(pieces, [&](const std::string& piece, std::size_t index) {
      std::string p = Pattern::literal(" ").replaceAll(piece, replacement_);
      // First needs both conditions, because atStart speaks of the first piece in the vector and
      // says nothing about the others.
      const bool prepend = prepend_ == Prepend::Always || (prepend_ == Prepend::First && atStart && index == 0);
      if (prepend && p.compare(0, replacement_.size(), replacement_) != 0) p = replacement_ + p;
      if (!split_) return std::vector<std::string>{p};
      return splitByMatches(p, Pattern::literal(replacement_).findAll(p), SplitBehavior::MergedWithNext);
    });
  }

 private:
  std::string replacement_;
  Prepend prepend_;
  bool split_;
};

class SequencePreTokenizer final : public PreTokenizer {
 public:
  explicit SequencePreTokenizer(std::vector<std::unique_ptr<PreTokenizer>> items) : items_(std::move(items)) {}
  void preTokenize(std::vector<std::string>& pieces, bool atStart) const override {
    // Each item splits what the one before it left, so the order of the list changes the result.
    for (const auto& p : items_) p->preTokenize(pieces, atStart);
  }

 private:
  std::vector<std::unique_ptr<PreTokenizer>> items_;
};

// Drops whitespace runs, then cuts each punctuation character out of the remaining words as its
// own piece: "Hi, you!!" gives Hi|,|you|!|!.
class BertPreTokenizer final : public PreTokenizer {
 public:
  void preTokenize(std::vector<std::string>& pieces, bool) const override {
    forEachPiece(pieces, [](const std::string& p, std::size_t) {
      std::vector<std::string> out;
      for (auto& word : splitByMatches(p, charRanges(p, unicode::isWhitespace, false), SplitBehavior::Removed))
        for (auto& part : splitByMatches(word, charRanges(word, unicode::isPunctuation, true), SplitBehavior::Isolated))
          out.push_back(std::move(part));
      return out;
    });
  }
};

}  // namespace

// Unknown types give nullptr outside strict mode, and a Sequence leaves such items out. Bad
// settings of a known type, such as an unknown split behavior, throw a Format error in both modes.
std::unique_ptr<PreTokenizer> PreTokenizer::fromJson(const Json& j, bool strict) {
  if (j.is_null()) return nullptr;
  const std::string type = json::str(j, "type");
  if (type == "Split")
    return std::make_unique<SplitPreTokenizer>(json::pattern(j), parseBehavior(json::str(j, "behavior", "Isolated")),
                                               json::boolean(j, "invert", false));
  if (type == "ByteLevel")
    return std::make_unique<ByteLevelPreTokenizer>(json::boolean(j, "add_prefix_space", true),
                                                   json::boolean(j, "use_regex", true));
  if (type == "Whitespace")
    return std::make_unique<SplitPreTokenizer>(Pattern::regex(R"(\w+|[^\w\s]+)"), SplitBehavior::Removed, true);
  if (type == "WhitespaceSplit")
    return std::make_unique<CharClassPreTokenizer>(unicode::isWhitespace, false, SplitBehavior::Removed);
  if (type == "Punctuation")
    return std::make_unique<CharClassPreTokenizer>(unicode::isPunctuation, true,
                                                   parseBehavior(json::str(j, "behavior", "Isolated")));
  // The flag sets the ranges and the behavior together: "a12" gives a|1|2 with individual digits
  // and a|12 without.
  if (type == "Digits") {
    const bool individual = json::boolean(j, "individual_digits", false);
    return std::make_unique<CharClassPreTokenizer>(unicode::isDigit, individual,
                                                   individual ? SplitBehavior::Isolated : SplitBehavior::Contiguous);
  }
  if (type == "CharDelimiterSplit") {
    const auto cps = unicode::codePoints(json::str(j, "delimiter"));
    if (cps.size() != 1) throw TokenizerError(TokenizerError::Kind::Format, "delimiter must be one character");
    const char32_t d = cps[0];
    // The delimiter is captured by value because the predicate outlives this call.
    return std::make_unique<CharClassPreTokenizer>([d](char32_t c) { return c == d; }, true, SplitBehavior::Removed);
  }
  if (type == "BertPreTokenizer") return std::make_unique<BertPreTokenizer>();
  if (type == "Metaspace") {
    std::string scheme = json::str(j, "prepend_scheme");
    // The older-style flag is read only when no scheme is named. A scheme other than "first" or
    // "never" counts as Always.
    if (scheme.empty()) scheme = json::boolean(j, "add_prefix_space", true) ? "always" : "never";
    const auto prepend = scheme == "first"   ? MetaspacePreTokenizer::Prepend::First
                         : scheme == "never" ? MetaspacePreTokenizer::Prepend::Never
                                             : MetaspacePreTokenizer::Prepend::Always;
    return std::make_unique<MetaspacePreTokenizer>(json::str(j, "replacement", "\u2581"), prepend,
                                                   json::boolean(j, "split", true));
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<PreTokenizer>> items;
    for (const auto& item : json::required(j, "pretokenizers"))
      if (auto p = fromJson(item, strict)) items.push_back(std::move(p));
    return std::make_unique<SequencePreTokenizer>(std::move(items));
  }
  if (strict) throw TokenizerError(TokenizerError::Kind::Unsupported, "unsupported pre-tokenizer type '" + type + "'");
  return nullptr;
}

}  // namespace tokenizers
