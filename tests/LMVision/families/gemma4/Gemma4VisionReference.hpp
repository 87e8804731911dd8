// An independent pass of the Gemma 4 vision tower and its embedder, as plain
// loops in double precision over a tiny folder's tensors: patches, the
// column and row embeddings, blocks with two-axis rotary attention (column
// in the first half of each head, row in the second), clipping bounds when
// the folder clips, cell averages over the patch grid, √width, the optional
// standardising, and the embedder's weightless norm and projection. Shares
// no code with the model under test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace Gemma4Testing {

// Soft tokens [n][text width] of one picture given as [3][h][w] values.
std::vector<std::vector<double>> gemma4ReferenceSoftTokens(const std::filesystem::path& folder,
                                                           const std::vector<float>& pixels, std::int64_t height,
                                                           std::int64_t width);

}  // namespace Gemma4Testing
