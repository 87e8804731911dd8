// The passes that turn the source tensors of a rotation-quantised checkpoint
// into the keys and layouts the model and the rotated layers expect: AutoAWQ
// 4-bit packing to affine mlx packing, fused linear-attention "in_proj_ba"
// projections split, per-expert tensors stacked into switch tensors, and the
// experts' rotation tensors renamed. Each edits the weight table in place
// and throws nothing; tensors a pass cannot use are left for the layer
// checks and the verified update to report.
#pragma once

#include <LMCommon/models/LanguageModel.hpp>

#include <arrays/Array.hpp>

namespace LMCommon {

// Packed AutoAWQ words [R, C] (32-bit integers) -> [R, 8C] uint8 where column
// 8j + k holds the nibble s of word (i, j), s being entry k of
// 0, 4, 1, 5, 2, 6, 3, 7. Throws std::invalid_argument for another shape or
// element type.
arrays::Array unpackAWQNibbles(const arrays::Array& packed);
// Values 0..15 [R, 8C] -> [R, C] uint32 with column 8j + k in bits 4k..4k+3.
// Throws std::invalid_argument unless the columns are a multiple of 8.
arrays::Array packNibbles(const arrays::Array& values);

// The type of the first "theta" tensor when it is floating; when that one
// is not, the type of the first "channel_scales" tensor when floating;
// otherwise float16.
arrays::Dtype rotationParameterDType(const WeightMap& weights);

// For every prefix P of a "P.qweight" key: the zeros become biases
// −scales · zeros (when P.scales is there), the weight is unpacked,
// transposed and packed the mlx way under P.weight, the scales are converted
// to rotationParameterDType, a one-dimensional P.channel_scales becomes
// [1, n]. A qweight whose rows are not a multiple of 8 cannot be repacked and
// stays under its key (see unconvertedAWQWeight).
void convertAutoAWQWeights(WeightMap& weights);
// The first ".qweight" key left after conversion, if any.
std::optional<std::string> unconvertedAWQWeight(const WeightMap& weights);

// P.in_proj_ba.{weight,scales,biases,bias} -> the first half of the rows
// (n / 2) under in_proj_b, the rest under in_proj_a; skipped where
// P.in_proj_b.weight already exists.
void splitInProjBA(WeightMap& weights);
// X.experts.E.proj.{weight,scales,biases} for E = 0..M -> X.switch_mlp.proj.param
// [M + 1, ...], only when every expert is there (and of one shape) and the
// stacked key is not.
void stackExpertWeights(WeightMap& weights);
// X.experts.{gate_up,down}_weight_{theta,pairs,channel_scales} ->
// X.switch_mlp.{gate_up,down}_rot.{...}; one-dimensional channel scales
// become [1, n].
void renameExpertRotations(WeightMap& weights);

}  // namespace LMCommon
