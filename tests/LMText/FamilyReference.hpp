// An independent forward pass of the Qwen3, Helium, Granite, InternLM2,
// Cohere, ERNIE 4.5, GLM-4, Hunyuan, Apertus, EXAONE 4, BitNet, Lille-130m,
// Baichuan-M1, Gemma, Gemma 2, Gemma 3, Gemma 3n, MiMo, MiniCPM, Mistral3,
// Nanbeige, NanoChat, OLMo 2, OLMo 3, OpenELM and Nemotron diffusion architectures, written as plain loops
// in double precision over the tensors of a model folder. It reads
// config.json and model.safetensors itself (float32, bfloat16 or affine
// quantised with bfloat16 scales) and runs the whole prompt at once without
// any cache, so it shares no code with the models under test. (Gemma 3n is
// computed as a cached run sees it: its KV-shared layers read the keys and
// values of the earlier layer whose cache they borrow; the hidden states are
// not available for it.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace LMTextTesting {

// Logits [tokens.size()][vocab] of one pass over `tokens` from position 0.
std::vector<std::vector<double>> referenceLogits(const std::filesystem::path& folder,
                                                 const std::vector<std::int32_t>& tokens);
// The final-normed hidden states [tokens.size()][hidden] of the same pass.
std::vector<std::vector<double>> referenceHiddenStates(const std::filesystem::path& folder,
                                                       const std::vector<std::int32_t>& tokens);
// A Nemotron diffusion folder: the logits of `block` after `prefix`, the
// prefix attending causally and the block to every position of both.
std::vector<std::vector<double>> referenceBidirectionalLogits(const std::filesystem::path& folder,
                                                              const std::vector<std::int32_t>& prefix,
                                                              const std::vector<std::int32_t>& block);
// A listwise reranker folder (a Qwen3 model with a two-layer projector, in
// "projector.safetensors" or in the model file, under any of its published
// key forms): the cosine similarity of each document marker's projected
// hidden state with the query marker's, in marker order.
std::vector<double> referenceRerankerScores(const std::filesystem::path& folder,
                                            const std::vector<std::int32_t>& tokens, std::int32_t queryMarker,
                                            std::int32_t documentMarker);

}  // namespace LMTextTesting
