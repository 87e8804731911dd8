// Input processors turn reranking texts into the exact token sequence one
// family of reranking models was trained on, within a token limit. Every
// encoding is made without special tokens; special tokens enter only where a
// processor places their ids.
#pragma once

#include <LMCommon/rerank/RerankRequest.hpp>
#include <LMCommon/loading/Tokenizer.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

// The vocabulary id of `token`, else its encoding when that is exactly one
// id; otherwise missingSpecialToken.
TokenID resolveSpecialTokenID(const std::string& token, const Tokenizer& tokenizer);

// Builds one input per (query, document) pair. No limit means no truncation.
class RerankerInputProcessor {
 public:
  virtual ~RerankerInputProcessor() = default;
  virtual RerankerInput makeInput(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                                  std::optional<std::int64_t> maxInputTokens,
                                  RerankTruncationPolicy truncation) const = 0;
};

// Builds one input for a query and all its documents.
class ListwiseRerankerInputProcessor {
 public:
  virtual ~ListwiseRerankerInputProcessor() = default;
  virtual RerankerInput makeInput(const std::string& query, const std::vector<std::string>& documents,
                                  const Tokenizer& tokenizer, std::optional<std::int64_t> maxInputTokens,
                                  RerankTruncationPolicy truncation) const = 0;
};

// A chat prompt asking a causal model for a yes/no judgement. Truncation
// cuts the end of the instruction-query-document body.
struct Qwen3RerankerInputProcessor : RerankerInputProcessor {
  std::string instruction = "Given a web search query, retrieve relevant passages that answer the query";

  Qwen3RerankerInputProcessor() = default;
  explicit Qwen3RerankerInputProcessor(std::string instruction) : instruction(std::move(instruction)) {}
  RerankerInput makeInput(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                          std::optional<std::int64_t> maxInputTokens, RerankTruncationPolicy truncation) const override;
};

// <s> query </s></s> document </s>, all token types 0.
struct XLMRobertaRerankerInputProcessor : RerankerInputProcessor {
  std::string bosToken = "<s>";
  std::string eosToken = "</s>";

  RerankerInput makeInput(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                          std::optional<std::int64_t> maxInputTokens, RerankTruncationPolicy truncation) const override;
};

// [CLS] query [SEP] document [SEP], token type 1 from the document on.
struct BERTRerankerInputProcessor : RerankerInputProcessor {
  std::string clsToken = "[CLS]";
  std::string sepToken = "[SEP]";

  RerankerInput makeInput(const std::string& query, const std::string& document, const Tokenizer& tokenizer,
                          std::optional<std::int64_t> maxInputTokens, RerankTruncationPolicy truncation) const override;
};

// The listwise prompt: every document followed by the document marker, the
// query followed by the query marker. Truncation cuts every document to a
// common number of characters.
struct JinaRerankerInputProcessor : ListwiseRerankerInputProcessor {
  std::optional<std::string> instruction;
  std::string queryEmbedToken = "<|rerank_token|>";
  std::string documentEmbedToken = "<|embed_token|>";

  JinaRerankerInputProcessor() = default;
  explicit JinaRerankerInputProcessor(std::optional<std::string> instruction) : instruction(std::move(instruction)) {}
  RerankerInput makeInput(const std::string& query, const std::vector<std::string>& documents,
                          const Tokenizer& tokenizer, std::optional<std::int64_t> maxInputTokens,
                          RerankTruncationPolicy truncation) const override;

  // The prompt text for already cleaned texts.
  std::string buildListwisePrompt(const std::string& query, const std::vector<std::string>& documents) const;
};

}  // namespace LMCommon
