/*
 * Rewrites text before it is tokenized, with one class for each kind of step.
 * Normalizer::fromJson() picks the class from the JSON type and builds sequences recursively. The
 * steps keep only their settings, and normalize() is const and returns new text, so a sequence
 * simply feeds each result to the next step. The longest part reads a SentencePiece character map
 * from its binary form and applies it.
 */
#include <tokenizers/Normalizer.hpp>

#include <tokenizers/Json.hpp>
#include <tokenizers/Unicode.hpp>

#include <textcoding/Base64.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

namespace tokenizers {

using json::Json;

namespace {

class FormNormalizer final : public Normalizer {
 public:
  explicit FormNormalizer(unicode::Form form) : form_(form) {}
  std::string normalize(const std::string& text) const override { return unicode::normalize(text, form_); }

 private:
  unicode::Form form_;
};

class LowercaseNormalizer final : public Normalizer {
 public:
  std::string normalize(const std::string& text) const override { return unicode::lowercase(text); }
};

class StripNormalizer final : public Normalizer {
 public:
  StripNormalizer(bool left, bool right) : left_(left), right_(right) {}
  std::string normalize(const std::string& text) const override {
    std::size_t b = 0, e = text.size();
    if (left_) {
      while (b < e) {
        std::size_t len = 0;
        if (!unicode::isWhitespace(unicode::decode(text, b, len))) break;
        b += len;
      }
    }
    if (right_) {
      // Walks back by whole characters and stops at `b`, so text of whitespace alone ends as an
      // empty string.
      while (e > b) {
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t len = 0;
        if (!unicode::isWhitespace(unicode::decode(text, start, len))) break;
        e = start;
      }
    }
    return text.substr(b, e - b);
  }

 private:
  bool left_, right_;
};

// Drops combining marks that stand as code points of their own. A precomposed "é" (U+00E9) passes
// unchanged; it must first be decomposed to "e" and U+0301.
std::string stripAccents(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 0;
    const char32_t cp = unicode::decode(text, i, len);
    if (!unicode::isMark(cp)) out.append(text, i, len);
    i += len;
  }
  return out;
}

// Does not decompose the text itself, so precomposed letters keep their accents unless an NFD or
// NFKD step ran before.
class StripAccentsNormalizer final : public Normalizer {
 public:
  std::string normalize(const std::string& text) const override { return stripAccents(text); }
};

class ReplaceNormalizer final : public Normalizer {
 public:
  ReplaceNormalizer(Pattern pattern, std::string content)
      : pattern_(std::move(pattern)), content_(std::move(content)) {}
  std::string normalize(const std::string& text) const override { return pattern_.replaceAll(text, content_); }

 private:
  Pattern pattern_;
  std::string content_;
};

class PrependNormalizer final : public Normalizer {
 public:
  explicit PrependNormalizer(std::string prefix) : prefix_(std::move(prefix)) {}
  std::string normalize(const std::string& text) const override {
    return text.empty() ? text : prefix_ + text;  // an empty text stays empty
  }

 private:
  std::string prefix_;
};

class SequenceNormalizer final : public Normalizer {
 public:
  explicit SequenceNormalizer(std::vector<std::unique_ptr<Normalizer>> items) : items_(std::move(items)) {}
  std::string normalize(const std::string& text) const override {
    std::string s = text;
    for (const auto& n : items_) s = n->normalize(s);
    return s;
  }

 private:
  std::vector<std::unique_ptr<Normalizer>> items_;
};

// Cleans and spaces the text character by character, then strips accents and lowercases the whole
// result. Each of these parts can be switched off on its own.
class BertNormalizer final : public Normalizer {
 public:
  BertNormalizer(bool cleanText, bool chineseChars, bool stripAccents, bool lowercase)
      : cleanText_(cleanText), chineseChars_(chineseChars), stripAccents_(stripAccents), lowercase_(lowercase) {}
  std::string normalize(const std::string& text) const override {
    std::string s;
    s.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t len = 0;
      const char32_t cp = unicode::decode(text, i, len);
      i += len;
      if (cleanText_) {
        // Comes before the whitespace test, so a character that isControl() accepts is dropped and
        // not turned into a space.
        if (cp == 0 || cp == 0xFFFD || unicode::isControl(cp)) continue;
        if (unicode::isWhitespace(cp)) {
          s += ' ';
          continue;
        }
      }
      // The spaces make each such character a word of its own later on. Neighbours get two spaces
      // between them, one from each.
      if (chineseChars_ && unicode::isChineseChar(cp)) {
        s += ' ';
        unicode::append(s, cp);
        s += ' ';
        continue;
      }
      unicode::append(s, cp);
    }
    // Decomposing comes first so that accents become separate marks which can be dropped. The text
    // is not recomposed afterwards.
    if (stripAccents_) s = stripAccents(unicode::normalize(s, unicode::Form::NFD));
    if (lowercase_) s = unicode::lowercase(s);
    return s;
  }

 private:
  bool cleanText_, chineseChars_, stripAccents_, lowercase_;
};

// The map's bytes: standard or URL-safe Base64, padding optional.
std::string decodeCharsmap(const std::string& text) {
  auto bytes = textcoding::base64Decode(text, textcoding::Base64Reading::lenient);
  if (!bytes) throw TokenizerError(TokenizerError::Kind::Format, "precompiled_charsmap is not valid base64");
  return std::string(bytes->begin(), bytes->end());
}

// The SentencePiece normalisation map: a double-array trie over UTF-8 bytes
// whose leaves index a blob of NUL-terminated replacement strings. At each
// position the longest key found is replaced; other characters are copied.
class PrecompiledNormalizer final : public Normalizer {
 public:
  // The blob is a 4-byte little-endian trie size in bytes, the trie units and then the replacement
  // strings. A size field of 08 00 00 00 means 8 bytes, so two units, with the strings starting at
  // offset 12.
  explicit PrecompiledNormalizer(const std::string& blob) {
    if (blob.size() < 4) throw TokenizerError(TokenizerError::Kind::Format, "precompiled_charsmap is too short");
    std::uint32_t trieSize = 0;
    for (int i = 3; i >= 0; --i) trieSize = (trieSize << 8) | static_cast<unsigned char>(blob[i]);
    // The size comes from the file, so it is checked before the loop below reads that many bytes.
    if (trieSize % 4 != 0 || 4 + static_cast<std::size_t>(trieSize) > blob.size())
      throw TokenizerError(TokenizerError::Kind::Format, "precompiled_charsmap has a bad trie size");
    units_.resize(trieSize / 4);
    for (std::size_t u = 0; u < units_.size(); ++u) {
      std::uint32_t v = 0;
      // Built byte by byte from the highest down, which gives the same value whatever the byte
      // order of the machine.
      for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(blob[4 + u * 4 + i]);
      units_[u] = v;
    }
    normalized_ = blob.substr(4 + trieSize);
  }

  std::string normalize(const std::string& text) const override {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
      std::size_t matchLen = 0, value = 0;
      longestPrefix(text, i, matchLen, value);
      // matchLen tells whether a key was found, since 0 is a valid string offset. An offset
      // outside the strings counts as no match, and the character is copied.
      if (matchLen > 0 && value < normalized_.size()) {
        // Copies up to the next NUL; c_str() ends the last string even if the blob does not. An
        // empty replacement deletes the key from the text.
        out.append(normalized_.c_str() + value);
        i += matchLen;
      } else {
        const std::size_t len = unicode::charLength(text, i);
        out.append(text, i, len);
        i += len;
      }
    }
    return out;
  }

 private:
  // The fields of a trie unit: bit 8 says that a key ends here, the low 31 bits of a leaf are its
  // value, and the low byte is the label.
  static bool hasLeaf(std::uint32_t u) { return (u >> 8) & 1; }
  static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
  // Bit 31 is kept in the label so that a unit with that bit set can never equal a text byte.
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
  // The offset starts at bit 10; bit 9 shifts it left by a further 8 to reach distant units. A
  // field of 3 means 3 without bit 9 and 768 with it.
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  // Leaves `matchLen` and `val` untouched when no key matches, so the caller sets them to 0 first.
  // Each longer key overwrites the shorter one, and the last one found stands.
  void longestPrefix(const std::string& text, std::size_t start, std::size_t& matchLen, std::size_t& val) const {
    if (units_.empty()) return;
    std::size_t node = offset(units_[0]);
    for (std::size_t i = start; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      // A child lies at its parent's base XOR the byte; the label test below tells whether that
      // unit really belongs to this parent.
      node ^= c;
      if (node >= units_.size()) return;
      const std::uint32_t unit = units_[node];
      if (label(unit) != c) return;
      // Now `node` is the base of the unit's children, and the same place holds the value if a key
      // ends here. Both bounds checks are needed because the offsets come from the file.
      node ^= offset(unit);
      if (node >= units_.size()) return;
      if (hasLeaf(unit)) {
        matchLen = i - start + 1;
        val = value(units_[node]);
      }
    }
  }

  std::vector<std::uint32_t> units_;
  std::string normalized_;
};

}  // namespace

// Null JSON gives nullptr, which a caller has to read as no normalizer. Outside strict mode an
// unknown type does the same.
std::unique_ptr<Normalizer> Normalizer::fromJson(const Json& j, bool strict) {
  if (j.is_null()) return nullptr;
  const std::string type = json::str(j, "type");
  if (type == "NFC") return std::make_unique<FormNormalizer>(unicode::Form::NFC);
  if (type == "NFD") return std::make_unique<FormNormalizer>(unicode::Form::NFD);
  if (type == "NFKC") return std::make_unique<FormNormalizer>(unicode::Form::NFKC);
  if (type == "NFKD") return std::make_unique<FormNormalizer>(unicode::Form::NFKD);
  if (type == "Lowercase") return std::make_unique<LowercaseNormalizer>();
  if (type == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
  if (type == "Strip")
    return std::make_unique<StripNormalizer>(json::boolean(j, "strip_left", true),
                                             json::boolean(j, "strip_right", true));
  if (type == "Replace") return std::make_unique<ReplaceNormalizer>(json::pattern(j), json::str(j, "content"));
  if (type == "Prepend") return std::make_unique<PrependNormalizer>(json::str(j, "prepend"));
  if (type == "BertNormalizer") {
    const bool lower = json::boolean(j, "lowercase", true);
    return std::make_unique<BertNormalizer>(json::boolean(j, "clean_text", true),
                                            json::boolean(j, "handle_chinese_chars", true),
                                            json::boolean(j, "strip_accents", lower), lower);
  }
  if (type == "Precompiled") {
    const std::string blob = decodeCharsmap(json::str(j, "precompiled_charsmap"));
    // A map of no bytes means no normalizer; the constructor would reject it as too short.
    if (blob.empty()) return nullptr;
    return std::make_unique<PrecompiledNormalizer>(blob);
  }
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Normalizer>> items;
    for (const auto& item : json::required(j, "normalizers"))
      if (auto n = fromJson(item, strict)) items.push_back(std::move(n));
    return std::make_unique<SequenceNormalizer>(std::move(items));
  }
  if (strict) throw TokenizerError(TokenizerError::Kind::Unsupported, "unsupported normalizer type '" + type + "'");
  return nullptr;
}

}  // namespace tokenizers
