// Smooth bound on final logits: tanh(logits / cap) * cap, so every value lies
// between -cap and cap.
#pragma once

#include <arrays/Array.hpp>

namespace LMCommon {

// With a float32 cap, float16 and bfloat16 logits are computed (and returned)
// in float32; with any other cap the usual type promotion applies.
arrays::Array gemma4LogitSoftcap(const arrays::Array& logits, const arrays::Array& cap);

}  // namespace LMCommon
