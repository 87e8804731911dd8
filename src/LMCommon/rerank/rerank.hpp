// Reranking: requests and their checks, the inputs a reranking model reads, and the rerankers that score
// documents against a query.
// Includes every header of this folder; code that cares about build time includes only what it uses.
#pragma once

#include <LMCommon/rerank/CausalLMReranker.hpp>
#include <LMCommon/rerank/ListwiseRerankerModel.hpp>
#include <LMCommon/rerank/RerankRequest.hpp>
#include <LMCommon/rerank/RerankValidation.hpp>
#include <LMCommon/rerank/Reranker.hpp>
#include <LMCommon/rerank/RerankerError.hpp>
#include <LMCommon/rerank/RerankerInput.hpp>
#include <LMCommon/rerank/RerankerInputProcessor.hpp>
