// Turns a growing list of generated token ids into text pieces, one token at a
// time, never handing out half a character: while the decoded text ends in an
// incomplete UTF-8 sequence, no piece is reported.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace LMCommon {

class NaiveStreamingDetokenizer : public StreamingDetokenizer {
 public:
  explicit NaiveStreamingDetokenizer(std::shared_ptr<const Tokenizer> tokenizer) : tokenizer_(std::move(tokenizer)) {}

  void append(TokenID token) override { segmentTokens_.push_back(token); }
  std::optional<std::string> next() override;

  const std::vector<TokenID>& segmentTokens() const { return segmentTokens_; }
  const std::string& segment() const { return segment_; }
  const std::shared_ptr<const Tokenizer>& tokenizer() const { return tokenizer_; }

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<TokenID> segmentTokens_;
  std::string segment_;
};

}  // namespace LMCommon
