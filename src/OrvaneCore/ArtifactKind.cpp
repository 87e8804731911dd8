/*
 * Splits a code block's language tag into views of the original text, scanning it character by
 * character.
 */
#include "OrvaneCore/ArtifactKind.hpp"

#include "OrvaneCore/TextUnits.hpp"

namespace OrvaneCore::SyntaxTokenizer {

std::vector<std::string_view> splitLanguageTag(std::string_view text, std::int64_t maxSplits, bool dropEmpty) {
  std::vector<std::string_view> pieces;
  if (maxSplits == 0 || text.empty()) {
    if (!(text.empty() && dropEmpty)) pieces.push_back(text);
    return pieces;
  }
  std::size_t pieceStart = 0;
  std::size_t offset = 0;
  for (auto character : TextUnits::characters(text)) {
    std::size_t here = offset;
    offset += character.size();
    if (character != " " && character != "," && character != "{" && character != ":") continue;
    auto piece = text.substr(pieceStart, here - pieceStart);
    pieceStart = offset;
    if (!piece.empty() || !dropEmpty) {
      pieces.push_back(piece);
      // Only pieces kept count towards the limit: with `maxSplits` 1 and `dropEmpty`, ",a b" skips
      // the empty start, cuts after "a" and leaves "b" as the rest.
      if (maxSplits > 0 && static_cast<std::int64_t>(pieces.size()) == maxSplits) break;
    }
  }
  auto rest = text.substr(pieceStart);
  if (!(rest.empty() && dropEmpty)) pieces.push_back(rest);
  return pieces;
}

}  // namespace OrvaneCore::SyntaxTokenizer
