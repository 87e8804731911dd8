/*
 * Cuts a list of texts into padded token batches for next-token training. The texts stay in place;
 * only a list of indices is shuffled and walked, and next() encodes the texts of one batch at a
 * time. In training mode the walk restarts with a new order when it runs out, otherwise next()
 * returns none. The tokenizer is held by pointer and must outlive the iterator.
 */
#include <LMText/training/LoRABatchIterator.hpp>

#include <arrays/Layout.hpp>

#include <algorithm>
#include <iostream>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>

namespace LMText {

namespace {

// A uniform random bit generator over a RandomSource.
struct WordGenerator {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  // Held by reference, so the generator must not outlive the source; shuffle() uses it only within
  // one call.
  const LoRABatchIterator::RandomSource& source;
  result_type operator()() { return source(); }
};

constexpr std::size_t longSequence = 2048;

}  // namespace

LoRABatchIterator::LoRABatchIterator(std::vector<std::string> dataset, const LMCommon::Tokenizer& tokenizer,
                                     int batchSize, bool train, RandomSource random)
    : dataset_(std::move(dataset)),
      tokenizer_(&tokenizer),
      batchSize_(batchSize),
      train_(train),
      random_(std::move(random)) {
  if (batchSize < 1) throw std::invalid_argument("the batch size must be at least 1, got " + std::to_string(batchSize));
  if (!random_) {
    // A std::random_device cannot be copied, so the lambda shares it through a pointer and stays
    // copyable. Two 32-bit draws fill the full 64-bit range that WordGenerator declares.
    random_ = [device = std::make_shared<std::random_device>()] {
      return (static_cast<std::uint64_t>((*device)()) << 32) | (*device)();
    };
  }
  indices_.resize(dataset_.size());
  std::iota(indices_.begin(), indices_.end(), std::size_t{0});
  // Comes last, as it needs both the filled index list and a usable random source.
  if (train_) shuffle();
}

void LoRABatchIterator::shuffle() {
  WordGenerator generator{random_};
  std::shuffle(indices_.begin(), indices_.end(), generator);
}

std::optional<LoRABatch> LoRABatchIterator::next() {
  if (index_ >= indices_.size()) {
    if (!train_) return std::nullopt;
    shuffle();
    index_ = 0;
  }
  // The last batch of a pass may be short: 10 texts in batches of 4 give 4, 4 and 2.
  const std::size_t end = std::min(index_ + static_cast<std::size_t>(batchSize_), indices_.size());
  std::vector<std::vector<LMCommon::TokenID>> tokens;
  std::size_t longest = 0;
  for (std::size_t i = index_; i < end; ++i) {
    tokens.push_back(tokenizer_->encode(dataset_[indices_[i]], true));
    longest = std::max(longest, tokens.back().size());
  }
  if (longest > longSequence)
    std::cout << "[WARNING] Some sequences are longer than 2048 tokens.\n"
                 "Consider pre-splitting your data to save memory.\n"
              << std::flush;
  const auto B = static_cast<std::int64_t>(tokens.size());
  const auto L = static_cast<std::int64_t>(longest);
  // Shorter rows keep zeros at their end; the lengths, counted before the shift below, tell real
  // tokens from padding.
  std::vector<std::int32_t> padded(static_cast<std::size_t>(B * L), 0);
  std::vector<std::int32_t> lengths;
  for (std::int64_t b = 0; b < B; ++b) {
    const auto& row = tokens[b];
    for (std::size_t t = 0; t < row.size(); ++t) padded[b * L + t] = static_cast<std::int32_t>(row[t]);
    lengths.push_back(static_cast<std::int32_t>(row.size()));
  }
  index_ = end;
  const arrays::Array batch(padded, {B, L});
  // Inputs and targets are the same rows one token apart: with L = 5, inputs take columns 0 to 3
  // and targets columns 1 to 4. The clamps here and below keep the bounds valid when L is 0.
  const std::int64_t width = std::max<std::int64_t>(L - 1, 0);
  return LoRABatch{arrays::contiguous(arrays::slice(batch, {0, 0}, {B, width})),
                   arrays::contiguous(arrays::slice(batch, {0, std::min<std::int64_t>(1, L)}, {B, L})),
                   arrays::Array(lengths, {B})};
}

}  // namespace LMText
