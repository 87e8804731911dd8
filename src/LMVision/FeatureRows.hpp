// Media features written over their placeholder rows of a prompt, the way
// the vision models merge them: one gather over the prompt's rows followed
// by the feature rows.
#pragma once

#include <arrays/Array.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>

#include <cstdint>
#include <vector>

namespace LMVision {

// Rows [R, D] where row positions[k] is featureRows row k and every other
// row is promptRows' own. The positions are distinct rows of [0, R) and
// featureRows [at least positions.size(), D] holds the prompt's dtype.
template <class Position>
arrays::Array placeFeatureRows(const arrays::Array& promptRows, const arrays::Array& featureRows,
                               const std::vector<Position>& positions) {
  const std::int64_t rows = promptRows.dim(0);
  std::vector<std::int32_t> source(static_cast<std::size_t>(rows));
  for (std::int64_t j = 0; j < rows; ++j) source[static_cast<std::size_t>(j)] = static_cast<std::int32_t>(j);
  for (std::size_t k = 0; k < positions.size(); ++k)
    source[static_cast<std::size_t>(positions[k])] = static_cast<std::int32_t>(rows + static_cast<std::int64_t>(k));
  return arrays::take(arrays::concatenate({promptRows, featureRows}, 0), arrays::Array(source, {rows}), 0);
}

}  // namespace LMVision
