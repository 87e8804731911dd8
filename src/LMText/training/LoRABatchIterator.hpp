// Batches of tokenised texts for adapter training: an endless training
// iterator that reshuffles at every pass, or one evaluation pass in order.
#pragma once

#include <LMCommon/loading/Tokenizer.hpp>

#include <arrays/Array.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace LMText {

// inputs and targets [B, L − 1] (int32, the padded tokens without their
// last and first column), lengths [B] (the token counts).
struct LoRABatch {
  arrays::Array inputs, targets, lengths;
};

class LoRABatchIterator {
 public:
  // Random 64-bit words for the shuffles; the system's random source when
  // absent (runs are then not repeatable).
  using RandomSource = std::function<std::uint64_t()>;

  // Throws std::invalid_argument for a batch size below 1.
  LoRABatchIterator(std::vector<std::string> dataset, const LMCommon::Tokenizer& tokenizer, int batchSize, bool train,
                    RandomSource random = {});

  // The next batch; nothing at the end of an evaluation pass. A batch whose
  // longest text has more than 2048 tokens prints a warning to standard
  // output and is used whole.
  std::optional<LoRABatch> next();

  const std::vector<std::size_t>& indices() const { return indices_; }
  std::size_t index() const { return index_; }

 private:
  void shuffle();

  std::vector<std::string> dataset_;
  const LMCommon::Tokenizer* tokenizer_;
  int batchSize_;
  bool train_;
  RandomSource random_;
  std::vector<std::size_t> indices_;
  std::size_t index_ = 0;
};

}  // namespace LMText
