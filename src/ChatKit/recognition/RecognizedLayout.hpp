// Recognised lines put back into reading order: rows read top to bottom and
// left to right, paragraphs separated by vertical gaps, and runs of aligned
// rows written as Markdown tables.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include <ChatKit/recognition/RecognizedLine.hpp>

namespace ChatKit {

namespace RecognizedLayout {

// Lines below this confidence are dropped.
inline constexpr double minimumConfidence = 0.3;

// The lines, in any order, as text; empty when no line is kept. Not trimmed.
std::string text(const std::vector<RecognizedLine>& lines);

}  // namespace RecognizedLayout

namespace TableText {

// Half-open ranges of rows (each row ordered left to right) that form tables:
// neighbouring rows with the same number of cells, at least two, whose
// columns line up; three rows or more, or two rows of three cells or more.
std::vector<std::pair<std::size_t, std::size_t>> detect(const std::vector<std::vector<RecognizedLine>>& rows);

}  // namespace TableText

}  // namespace ChatKit
