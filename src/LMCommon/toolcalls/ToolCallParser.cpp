/*
 * Cuts a collected text at each start tag and gives the pieces, without the tag, to the virtual
 * `parse`; a piece that yields no call is passed over.
 */
#include <LMCommon/toolcalls/ToolCallParser.hpp>

namespace LMCommon {

std::vector<ToolCall> ToolCallParser::parseAll(std::string_view text, const ToolDeclarations& tools) const {
  std::vector<ToolCall> calls;
  auto tag = startTag();
  if (!tag || tag->empty()) {
    if (auto call = parse(text, tools)) calls.push_back(std::move(*call));
    return calls;
  }
  std::size_t pieceStart = 0;
  while (true) {
    auto at = text.find(*tag, pieceStart);
    auto piece = text.substr(pieceStart, at == std::string_view::npos ? std::string_view::npos : at - pieceStart);
    // Text that begins with the tag gives an empty first piece.
    if (!piece.empty())
      if (auto call = parse(piece, tools)) calls.push_back(std::move(*call));
    if (at == std::string_view::npos) break;
    pieceStart = at + tag->size();
  }
  return calls;
}

}  // namespace LMCommon
