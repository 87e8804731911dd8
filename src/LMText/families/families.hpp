// The text model families, one file pair each, by kind: dense/ (one
// attention and one feed-forward per layer), gemma/ (the Gemma layouts),
// moe/ (mixture-of-experts decoders), hybrid/ (gated-delta and attention
// layers), latent/ (latent-attention decoders), ssm/ (the state-space step
// and the Mamba2 mixer, and the families built on them), lfm2/
// (short-convolution and attention layers), reranking/ and diffusion/. The
// registry includes this header to name every family's configuration and
// model.
//
// How a dense family is added: a header and a source in dense/ holding
//  - its configuration, a struct deriving from DecoderFields that sets the
//    defaults it has of its own in its constructor and declares only the
//    keys no other family reads;
//  - decode(), which calls readDecoderFields with the rules in which the
//    family departs from most (keys it requires, leaves optional or does
//    not read), then reads its own keys;
//  - layout(), which starts from denseLayoutOf (the shared dense decoder)
//    or familyLayoutOf (the configurable decoder) and changes only what
//    differs: norms, residual form, head norms, rotary layers, feed-forward
//    form, multipliers;
//  - a model class deriving from DenseDecoderModel or FamilyDecoderModel
//    when it needs more than the shared model (sanitising, chat
//    conventions).
// Llama and Olmo2 are the smallest examples. Then one row per model type in
// LLMTypeRegistry, and its header below.
// Includes every family header; code that cares about build time includes
// only the families it uses.
#pragma once

#include <LMText/families/dense/Apertus.hpp>
#include <LMText/families/dense/BaichuanM1.hpp>
#include <LMText/families/dense/Bitnet.hpp>
#include <LMText/families/dense/Cohere.hpp>
#include <LMText/families/dense/Ernie45.hpp>
#include <LMText/families/dense/Exaone4.hpp>
#include <LMText/families/dense/GLM4.hpp>
#include <LMText/families/dense/Granite.hpp>
#include <LMText/families/dense/Helium.hpp>
#include <LMText/families/dense/Hunyuan.hpp>
#include <LMText/families/dense/InternLM2.hpp>
#include <LMText/families/dense/Lille130m.hpp>
#include <LMText/families/dense/Llama.hpp>
#include <LMText/families/dense/MiMo.hpp>
#include <LMText/families/dense/MiniCPM.hpp>
#include <LMText/families/dense/Mistral3.hpp>
#include <LMText/families/dense/Nanbeige.hpp>
#include <LMText/families/dense/NanoChat.hpp>
#include <LMText/families/dense/Olmo2.hpp>
#include <LMText/families/dense/Olmo3.hpp>
#include <LMText/families/dense/OpenELM.hpp>
#include <LMText/families/dense/Phi.hpp>
#include <LMText/families/dense/Phi3.hpp>
#include <LMText/families/dense/Qwen2.hpp>
#include <LMText/families/dense/Qwen3.hpp>
#include <LMText/families/dense/SmolLM3.hpp>
#include <LMText/families/dense/Starcoder2.hpp>
#include <LMText/families/gemma/Gemma.hpp>
#include <LMText/families/gemma/Gemma2.hpp>
#include <LMText/families/gemma/Gemma3Text.hpp>
#include <LMText/families/gemma/Gemma3nText.hpp>
#include <LMText/families/gemma/Gemma4.hpp>
#include <LMText/families/gemma/Gemma4Text.hpp>
#include <LMText/families/gemma/GemmaLayers.hpp>
#include <LMText/families/moe/AfMoE.hpp>
#include <LMText/families/moe/BailingMoe.hpp>
#include <LMText/families/moe/GLM4MoE.hpp>
#include <LMText/families/moe/GPTOSS.hpp>
#include <LMText/families/moe/MiMoV2Flash.hpp>
#include <LMText/families/moe/MiniMax.hpp>
#include <LMText/families/moe/Mixtral.hpp>
#include <LMText/families/moe/OlmoE.hpp>
#include <LMText/families/moe/PhiMoE.hpp>
#include <LMText/families/moe/Qwen3MoE.hpp>
#include <LMText/families/hybrid/Qwen35.hpp>
#include <LMText/families/hybrid/Qwen35Configuration.hpp>
#include <LMText/families/hybrid/Qwen3Next.hpp>
#include <LMText/families/hybrid/Qwen3NextConfiguration.hpp>
#include <LMText/families/hybrid/Qwen3NextLayers.hpp>
#include <LMText/families/latent/DeepseekV2.hpp>
#include <LMText/families/latent/DeepseekV3.hpp>
#include <LMText/families/latent/GLM4MoELite.hpp>
#include <LMText/families/ssm/FalconH1.hpp>
#include <LMText/families/ssm/GraniteMoeHybrid.hpp>
#include <LMText/families/ssm/Jamba.hpp>
#include <LMText/families/ssm/Mamba2.hpp>
#include <LMText/families/ssm/NemotronH.hpp>
#include <LMText/families/lfm2/LFM2.hpp>
#include <LMText/families/lfm2/LFM2MoE.hpp>
#include <LMText/families/reranking/JinaReranker.hpp>
#include <LMText/families/diffusion/NemotronLabsDiffusion.hpp>
