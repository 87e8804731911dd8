// A tokenizer for tests whose tokens are fixed byte strings: token i decodes
// to pieces[i]. Bytes that do not form whole UTF-8 characters decode to
// U+FFFD, as real decoders do, and ids listed as special are left out when
// asked to skip special tokens.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace LMCommonTesting {

class PieceTokenizer : public LMCommon::Tokenizer {
 public:
  using TokenID = LMCommon::TokenID;

  explicit PieceTokenizer(std::vector<std::string> pieces, std::set<TokenID> special = {})
      : pieces_(std::move(pieces)), special_(std::move(special)) {}

  // Every byte value is a token (ids 0-255), then the extra pieces.
  static std::vector<std::string> bytesThen(std::vector<std::string> extra) {
    std::vector<std::string> pieces;
    for (int b = 0; b < 256; ++b) pieces.emplace_back(1, static_cast<char>(b));
    pieces.insert(pieces.end(), extra.begin(), extra.end());
    return pieces;
  }

  std::vector<TokenID> encode(const std::string& text, bool) const override {
    std::vector<TokenID> ids;
    for (unsigned char c : text) ids.push_back(c);
    return ids;
  }
  std::string decode(const std::vector<TokenID>& ids, bool skipSpecialTokens) const override {
    std::string bytes;
    for (auto id : ids)
      if (!(skipSpecialTokens && special_.count(id))) bytes += pieces_.at(static_cast<std::size_t>(id));
    return clean(sanitize(bytes));
  }
  std::optional<TokenID> convertTokenToId(const std::string& token) const override {
    for (std::size_t i = 0; i < pieces_.size(); ++i)
      if (pieces_[i] == token) return static_cast<TokenID>(i);
    return std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenID id) const override {
    if (id < 0 || static_cast<std::size_t>(id) >= pieces_.size()) return std::nullopt;
    return pieces_[static_cast<std::size_t>(id)];
  }
  std::optional<std::string> bosToken() const override { return std::nullopt; }
  std::optional<std::string> eosToken() const override { return std::nullopt; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenID> applyChatTemplate(const LMCommon::PlainValue&, const std::optional<LMCommon::PlainValue>&,
                                         const std::optional<LMCommon::PlainValue>&) const override {
    throw LMCommon::TokenizerError::missingChatTemplate();
  }

  // A clean-up applied to the whole decoded text (like removing a space
  // before punctuation once the punctuation arrives).
  std::function<std::string(std::string)> clean = [](std::string s) { return s; };

 private:
  static std::string sanitize(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
      auto lead = static_cast<unsigned char>(bytes[i]);
      std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
      bool whole = length > 0 && i + length <= bytes.size();
      for (std::size_t k = 1; whole && k < length; ++k)
        whole = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
      if (whole) {
        out.append(bytes, i, length);
        i += length;
      } else {
        out += "\xEF\xBF\xBD";
        ++i;
        while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
      }
    }
    return out;
  }

  std::vector<std::string> pieces_;
  std::set<TokenID> special_;
};

}  // namespace LMCommonTesting
