// The shared decoders' layouts filled from the common configuration fields
// the way most families fill them, for a family to change where it differs.
#pragma once

#include <LMText/decoders/DenseDecoder.hpp>
#include <LMText/decoders/FamilyDecoder.hpp>
#include <LMText/registry/DecoderFields.hpp>

namespace LMText {

// The sizes, the norm epsilon, biases on every attention projection with
// "attention_bias" and on the feed-forward with "mlp_bias", the tied head as
// configured and the rotary layers of DecoderFields::ropeMaker.
DenseDecoderLayout denseLayoutOf(const DecoderFields& fields);

// The same for the configurable decoder: its own head "lm_head" unless the
// embedding is tied, RMS norms, the attention scale 1 / sqrt(head
// dimension), norm epsilons (of any head norm a family turns on) from
// "rms_norm_eps", and a gated SiLU feed-forward.
FamilyDecoderLayout familyLayoutOf(const DecoderFields& fields);

}  // namespace LMText
