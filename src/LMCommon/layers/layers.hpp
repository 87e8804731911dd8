// Building blocks the model families share: rotary embeddings of every scaling kind, attention with its
// cache update, mixture-of-experts layers and routing, the gated delta rule, and small array helpers.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/layers/ArrayIndex.hpp>
#include <LMCommon/layers/AttentionWithCacheUpdate.hpp>
#include <LMCommon/layers/Dropout.hpp>
#include <LMCommon/layers/DynamicNTKAlphaRoPE.hpp>
#include <LMCommon/layers/FusedQuantizedLinearProjection.hpp>
#include <LMCommon/layers/GatedDelta.hpp>
#include <LMCommon/layers/Gemma.hpp>
#include <LMCommon/layers/InterpolationUtils.hpp>
#include <LMCommon/layers/Llama3RoPE.hpp>
#include <LMCommon/layers/LogitSoftcap.hpp>
#include <LMCommon/layers/PairwiseRotation.hpp>
#include <LMCommon/layers/ProportionalRoPE.hpp>
#include <LMCommon/layers/RoPE.hpp>
#include <LMCommon/layers/RoPEUtils.hpp>
#include <LMCommon/layers/RotatedQuantizedLayers.hpp>
#include <LMCommon/layers/RouterTopK.hpp>
#include <LMCommon/layers/SuScaledRoPE.hpp>
#include <LMCommon/layers/SwitchFunctions.hpp>
#include <LMCommon/layers/SwitchGLU.hpp>
#include <LMCommon/layers/SwitchLinear.hpp>
#include <LMCommon/layers/YarnRoPE.hpp>
