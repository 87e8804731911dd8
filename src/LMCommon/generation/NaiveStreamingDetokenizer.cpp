#include <LMCommon/generation/NaiveStreamingDetokenizer.hpp>

#include <algorithm>

namespace LMCommon {

namespace {

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length in bytes of the common prefix of two texts, counted in whole scalars:
// a scalar that differs in any byte is not part of the prefix.
std::size_t commonScalarPrefix(const std::string& a, const std::string& b) {
  auto limit = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < limit && a[i] == b[i]) ++i;
  bool splitA = i < a.size() && isContinuationByte(a[i]);
  bool splitB = i < b.size() && isContinuationByte(b[i]);
  if (!splitA && !splitB) return i;
  // Position i lies inside a scalar whose lead byte is shared: back up to it.
  while (i > 0 && isContinuationByte(a[i - 1])) --i;
  return i > 0 ? i - 1 : 0;
}

bool endsWithReplacementCharacter(const std::string& text) {
  static const std::string replacement = "\xEF\xBF\xBD";
  return text.size() >= replacement.size() &&
         text.compare(text.size() - replacement.size(), replacement.size(), replacement) == 0;
}

}  // namespace

std::optional<std::string> NaiveStreamingDetokenizer::next() {
  std::string newSegment = tokenizer_->decode(segmentTokens_, false);
  std::string piece = newSegment.substr(commonScalarPrefix(newSegment, segment_));

  if (!piece.empty() && endsWithReplacementCharacter(piece)) return std::nullopt;

  if (!piece.empty() && piece.back() == '\n') {
    if (segmentTokens_.empty()) {
      segment_.clear();
    } else {
      TokenID last = segmentTokens_.back();
      segmentTokens_.assign(1, last);
      segment_ = tokenizer_->decode(segmentTokens_, false);
    }
  } else {
    segment_ = std::move(newSegment);
  }
  return piece;
}

}  // namespace LMCommon
