/*
 * Turns token strings back into text through a chain of steps that rewrite a list of pieces in
 * place. Decoder::fromJson() builds the step a JSON object names, and a sequence holds further
 * steps and runs them in order. decode() runs the chain on its own copy of the pieces and joins
 * what is left. Some steps merge pieces or treat the first or last one differently, so the order
 * of steps affects the result.
 */
#include <tokenizers/Decoder.hpp>

#include <tokenizers/Json.hpp>
#include <tokenizers/Unicode.hpp>

#include <textcoding/UTF8.hpp>

namespace tokenizers {

using json::Json;
using Pieces = std::vector<Decoder::Piece>;

std::string Decoder::decode(Pieces pieces) const {
  decodeChain(pieces);
  std::string out;
  for (const auto& p : pieces) out += p.text;
  return out;
}

namespace {

// Maps the characters of the byte-level alphabet back to bytes. Bytes are gathered across pieces
// before they become text, since one UTF-8 character may be spread over several tokens: "é" can
// arrive as C3 in one piece and A9 in the next.
class ByteLevelDecoder final : public Decoder {
 public:
  void decodeChain(Pieces& pieces) const override {
    Pieces out;
    std::string bytes;
    auto flush = [&] {
      if (!bytes.empty()) out.push_back({textcoding::toValidUTF8(bytes), false});
      bytes.clear();
    };
    for (auto& p : pieces) {
      if (p.added) {
        // Gathered bytes go out before the added token to keep the order; a character cut off here
        // becomes U+FFFD.
        flush();
        out.push_back(std::move(p));
        continue;
      }
      for (std::size_t i = 0; i < p.text.size();) {
        std::size_t len = 0;
        const char32_t cp = unicode::decode(p.text, i, len);
        const int b = unicode::charToByte(cp);
        if (b >= 0)
          bytes += static_cast<char>(b);
        else
          bytes.append(p.text, i, len);  // outside the alphabet: keep the character
        i += len;
      }
    }
    flush();
    pieces = std::move(out);
  }
};

// Turns the word marker back into spaces. Only the first piece can lose a leading space, and just
// one, which undoes the marker put before the text.
class MetaspaceDecoder final : public Decoder {
 public:
  MetaspaceDecoder(std::string replacement, bool stripFirst)
      : replacement_(std::move(replacement)), stripFirst_(stripFirst) {}
  void decodeChain(Pieces& pieces) const override {
    const Pattern pattern = Pattern::literal(replacement_);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto& t = pieces[i].text;
      t = pattern.replaceAll(t, " ");
      if (i == 0 && stripFirst_ && !t.empty() && t[0] == ' ') t.erase(0, 1);
    }
  }

 private:
  std::string replacement_;
  bool stripFirst_;
};

}  // namespace

// Applies the rules one after another, each to the result of the one before, so "do n't ." becomes
// "don't.".
std::string cleanupTokenizationSpaces(std::string s) {
  static const std::pair<const char*, const char*> rules[] = {
      {" .", "."},     {" ?", "?"},   {" !", "!"},   {" ,", ","},     {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"}};
  for (const auto& [from, to] : rules) s = Pattern::literal(from).replaceAll(s, to);
  return s;
}

namespace {

// Joins subwords: a later piece either loses its prefix or gets a space in front, so "play",
// "##ing", "now" become "playing now".
class WordPieceDecoder final : public Decoder {
 public:
  WordPieceDecoder(std::string prefix, bool cleanup) : prefix_(std::move(prefix)), cleanup_(cleanup) {}
  void decodeChain(Pieces& pieces) const override {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto& t = pieces[i].text;
      if (i > 0) {
        if (!prefix_.empty() && t.compare(0, prefix_.size(), prefix_) == 0)
          t.erase(0, prefix_.size());
        else
          t = " " + t;
      }
      // Has to follow the added space: "." first becomes " ." and the cleanup takes the space away
      // again. It sees one piece at a time, so a pattern spread over two pieces is not matched.
      if (cleanup_) t = cleanupTokenizationSpaces(t);
    }
  }

 private:
  std::string prefix_;
  bool cleanup_;
};

// Value of a token such as "<0xE2>", or -1 for other text. Each digit shifts the value by four
// bits: E gives 14, then 14 * 16 + 2 = 226. Both letter cases are read.
int byteToken(const std::string& t) {
  if (t.size() != 6 || t.compare(0, 3, "<0x") != 0 || t[5] != '>') return -1;
  int v = 0;
  for (int i = 3; i < 5; ++i) {
    const char c = t[i];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else
      return -1;
  }
  return v;
}

// Gathers neighbouring byte tokens into one piece, so that the bytes of a character are converted
// together. Any other piece ends the run.
class ByteFallbackDecoder final : public Decoder {
 public:
  void decodeChain(Pieces& pieces) const override {
    Pieces out;
    std::string bytes;
    auto flush = [&] {
      if (!bytes.empty()) out.push_back({textcoding::toValidUTF8(bytes), false});
      bytes.clear();
    };
    for (auto& p : pieces) {
      // An added token spelled like a byte token stays text.
      const int b = p.added ? -1 : byteToken(p.text);
      if (b >= 0) {
        bytes += static_cast<char>(b);
        continue;
      }
      flush();
      out.push_back(std::move(p));
    }
    flush();
    pieces = std::move(out);
  }
};

// Leaves exactly one piece, even for an empty list. Steps that come after it see the whole text as
// both first and last piece, and the `added` marks are gone.
class FuseDecoder final : public Decoder {
 public:
  void decodeChain(Pieces& pieces) const override {
    std::string all;
    for (const auto& p : pieces) all += p.text;
    pieces.assign(1, Piece{std::move(all), false});
  }
};

// Removes `content` up to `start` times from the front and up to `stop` times from the end of each
// piece, not of the joined text. With " " and start 1, "  a" becomes " a".
class StripDecoder final : public Decoder {
 public:
  StripDecoder(std::string content, std::size_t start, std::size_t stop)
      : content_(std::move(content)), start_(start), stop_(stop) {}
  void decodeChain(Pieces& pieces) const override {
    // An empty content would match at each turn and remove nothing.
    if (content_.empty()) return;
    for (auto& p : pieces) {
      auto& t = p.text;
      for (std::size_t i = 0; i < start_ && t.compare(0, content_.size(), content_) == 0; ++i)
        t.erase(0, content_.size());
      // The size test comes first because the subtraction would wrap around for a piece shorter
      // than the content.
      for (std::size_t i = 0; i < stop_ && t.size() >= content_.size() &&
                              t.compare(t.size() - content_.size(), content_.size(), content_) == 0;
           ++i)
        t.erase(t.size() - content_.size());
    }
  }

 private:
  std::string content_;
  std::size_t start_, stop_;
};

class ReplaceDecoder final : public Decoder {
 public:
  ReplaceDecoder(Pattern pattern, std::string content) : pattern_(std::move(pattern)), content_(std::move(content)) {}
  void decodeChain(Pieces& pieces) const override {
    for (auto& p : pieces) p.text = pattern_.replaceAll(p.text, content_);
  }

 private:
  Pattern pattern_;
  std::string content_;
};

// The suffix marks the end of a word, so it becomes a space, except in the last piece, where it
// just goes: "low</w>", "er</w>" give "low " and "er".
class BpeSuffixDecoder final : public Decoder {
 public:
  explicit BpeSuffixDecoder(std::string suffix) : suffix_(std::move(suffix)) {}
  void decodeChain(Pieces& pieces) const override {
    if (suffix_.empty()) return;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      pieces[i].text = Pattern::literal(suffix_).replaceAll(pieces[i].text, i + 1 == pieces.size() ? "" : " ");
  }

 private:
  std::string suffix_;
};

class SequenceDecoder final : public Decoder {
 public:
  explicit SequenceDecoder(std::vector<std::unique_ptr<Decoder>> items) : items_(std::move(items)) {}
  void decodeChain(Pieces& pieces) const override {
    for (const auto& d : items_) d->decodeChain(pieces);
  }

 private:
  std::vector<std::unique_ptr<Decoder>> items_;
};

}  // namespace

std::unique_ptr<Decoder> Decoder::fromJson(const Json& j, bool strict) {
  if (j.is_null()) return nullptr;
  const std::string type = json::str(j, "type");
  if (type == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
  if (type == "Metaspace") {
    std::string scheme = json::str(j, "prepend_scheme");
    // Without a scheme the boolean add_prefix_space decides. Any scheme but "never" makes the
    // decoder strip the first space.
    if (scheme.empty()) scheme = json::boolean(j, "add_prefix_space", true) ? "always" : "never";
    return std::make_unique<MetaspaceDecoder>(json::str(j, "replacement", "\u2581"), scheme != "never");
  }
  if (type == "WordPiece")
    return std::make_unique<WordPieceDecoder>(json::str(j, "prefix", "##"), json::boolean(j, "cleanup", true));
  if (type == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
  if (type == "Fuse") return std::make_unique<FuseDecoder>();
  if (type == "Strip")
    return std::make_unique<StripDecoder>(json::str(j, "content", " "),
                                          static_cast<std::size_t>(json::integer(j, "start", 0)),
                                          static_cast<std::size_t>(json::integer(j, "stop", 0)));
  if (type == "Replace") return std::make_unique<ReplaceDecoder>(json::pattern(j), json::str(j, "content"));
  if (type == "BPEDecoder") return std::make_unique<BpeSuffixDecoder>(json::str(j, "suffix", "</w>"));
  if (type == "Sequence") {
    std::vector<std::unique_ptr<Decoder>> items;
    // A null item, or an unknown one outside strict mode, is left out and the others still run. A
    // sequence left with no items is still a decoder, one that changes nothing.
    for (const auto& item : json::required(j, "decoders"))
      if (auto d = fromJson(item, strict)) items.push_back(std::move(d));
    return std::make_unique<SequenceDecoder>(std::move(items));
  }
  if (strict) throw TokenizerError(TokenizerError::Kind::Unsupported, "unsupported decoder type '" + type + "'");
  return nullptr;
}

}  // namespace tokenizers
