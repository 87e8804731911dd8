// The plain Qwen3.5 folder a rotation-quantised folder stands for, written
// with plain loops from the stored tensors alone: each rotated projection
// becomes the float matrix W · R, where W is its dequantised weight (AutoAWQ
// (q − zero) · scale, or mlx scale · q + bias) and R the input transform
// (channel scales, then the rounds of pair rotations with the stored
// angles); experts take their block's two rotations, the fused in_proj_ba
// its two halves, and a quantised embedding its dequantised rows. The
// double-precision Qwen3.5 reference pass then runs over that folder.
#pragma once

#include <filesystem>

namespace LMTextTesting {

// Without `rotate` the rotations are left out (W alone): the folder a
// loader that ignored them would stand for.
void writeParoQuantEquivalentFolder(const std::filesystem::path& paroQuantFolder, const std::filesystem::path& into,
                                    bool rotate = true);

}  // namespace LMTextTesting
