/*
 * Holds a batch of model state as numbered slots, some possibly blank, with batch rows on axis 0
 * of each array. Optional per-row left padding or lengths travel with the slots: they are filtered
 * and joined along with them, reduced as tokens are consumed, and turned into a mask. Saving
 * splits the cache into the filled arrays and strings that say where they belong; restoring needs
 * both. MambaCache adds a checkpoint of the same fields that can be put back once.
 */
#include <LMCommon/cache/ArraysCache.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Elementwise.hpp>
#include <arrays/Indexing.hpp>
#include <arrays/Layout.hpp>

#include <algorithm>

namespace LMCommon {

namespace {

std::optional<arrays::Array> integerArray(const std::optional<std::vector<std::int64_t>>& values) {
  if (!values) return std::nullopt;
  return arrays::Array(*values, {static_cast<std::int64_t>(values->size())}, arrays::Dtype::Int32);
}

std::string joined(const std::vector<std::int64_t>& values) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::to_string(values[i]);
  return out;
}

// The integer pieces of a comma-separated list; other pieces are skipped.
std::vector<std::int64_t> integerPieces(const std::string& text) {
  std::vector<std::int64_t> out;
  std::size_t start = 0;
  // The bound includes text.size(): after a trailing comma `start` equals the size, where substr
  // still gives an empty piece instead of throwing.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (auto value = parseMetaStateInteger(piece)) out.push_back(*value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A missing entry and a blank one both mean that no value was stored.
std::optional<arrays::Array> decodedPadding(const std::vector<std::string>& metaState, std::size_t index) {
  if (index >= metaState.size() || metaState[index].empty()) return std::nullopt;
  return integerArray(integerPieces(metaState[index]));
}

// This side's rows followed by the other's, zeros standing in for an absent
// side.
std::optional<arrays::Array> merged(const std::optional<arrays::Array>& mine, std::int64_t myBatch,
                                    const std::optional<arrays::Array>& theirs, std::int64_t theirBatch) {
  auto valid = [](const std::optional<arrays::Array>& a) { return a && a->valid(); };
  // With both sides absent there is no shape to copy, so this must come before zerosLike. Past it,
  // one side is always present: with `mine` absent, myBatch 2 and `theirs` of shape [3, 8], zeros
  // of shape [2, 8] go on top and the result is [5, 8].
  if (!valid(mine) && !valid(theirs)) return std::nullopt;
  auto zerosLike = [](const arrays::Array& present, std::int64_t rows) {
    arrays::Shape shape = present.shape();
    shape[0] = rows;
    return arrays::zeros(shape, present.dtype());
  };
  auto a = valid(mine) ? *mine : zerosLike(*theirs, myBatch);
  auto b = valid(theirs) ? *theirs : zerosLike(*mine, theirBatch);
  return arrays::concatenate({a, b}, 0);
}

}  // namespace

ArraysCache::ArraysCache(std::int64_t size, const std::optional<std::vector<std::int64_t>>& leftPadding)
    : slots_(static_cast<std::size_t>(size)), leftPadding_(integerArray(leftPadding)) {}

std::vector<std::int64_t> ArraysCache::occupiedSlots() const {
  std::vector<std::int64_t> out;
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].valid()) out.push_back(static_cast<std::int64_t>(i));
  return out;
}

void ArraysCache::copyContents(const ArraysCache& other) {
  slots_ = other.slots_;
  offset_ = other.offset_;
  leftPadding_ = other.leftPadding_;
  lengths_ = other.lengths_;
}

// The first filled slot decides; padding and then lengths are asked only while all slots are
// blank, and a cache with none of these counts as one row.
std::int64_t ArraysCache::batchSize() const {
  for (const auto& slot : slots_)
    if (slot.valid()) return slot.dim(0);
  if (leftPadding_) return leftPadding_->size();
  if (lengths_) return lengths_->size();
  return 1;
}

// Slots, padding and lengths are picked with the same indices, so each row keeps its own padding
// and length. Rows come out in the order of `batchIndices`.
void ArraysCache::filter(const arrays::Array& batchIndices) {
  for (auto& slot : slots_)
    if (slot.valid()) slot = arrays::take(slot, batchIndices, 0);
  if (leftPadding_) leftPadding_ = arrays::take(*leftPadding_, batchIndices, 0);
  if (lengths_) lengths_ = arrays::take(*lengths_, batchIndices, 0);
}

void ArraysCache::extend(const ArraysCache& other) {
  // Both batch sizes are taken before anything is replaced: once slots_ holds the joined rows,
  // batchSize() would return the combined count and the zero rows for padding and lengths would be
  // too many.
  const std::int64_t myBatch = batchSize(), theirBatch = other.batchSize();
  // Only slot numbers that both caches have are kept; 3 slots joined with 2 leave 2.
  const std::size_t count = std::min(slots_.size(), other.slots_.size());
  std::vector<arrays::Array> slots(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto slot = merged(slots_[i].valid() ? std::optional(slots_[i]) : std::nullopt, myBatch,
                       other.slots_[i].valid() ? std::optional(other.slots_[i]) : std::nullopt, theirBatch);
    if (slot) slots[i] = *slot;
  }
  slots_ = std::move(slots);
  leftPadding_ = merged(leftPadding_, myBatch, other.leftPadding_, theirBatch);
  lengths_ = merged(lengths_, myBatch, other.lengths_, theirBatch);
}

// Moves the per-row values to the start of the next chunk. A length of 5 after 3 tokens becomes 2,
// so the next mask admits positions 0 and 1; a padding of 2 after 3 tokens becomes -1, so every
// later position passes.
void ArraysCache::advance(std::int64_t n) {
  if (lengths_) lengths_ = arrays::subtract(*lengths_, arrays::Array(n));
  if (leftPadding_) leftPadding_ = arrays::subtract(*leftPadding_, arrays::Array(n));
}

std::optional<arrays::Array> ArraysCache::makeMask(std::int64_t n) const {
  auto positions = arrays::arange(std::int64_t{0}, n, 1, arrays::Dtype::Int32).reshape({1, n});
  // Positions [1, n] broadcast against padding [batch, 1] to a [batch, n] mask. For n = 4 and
  // padding {0, 2}, the second row is false, false, true, true. Padding takes precedence: lengths
  // are looked at only when there is none.
  if (leftPadding_) return arrays::greaterEqual(positions, leftPadding_->reshape({leftPadding_->size(), 1}));
  if (lengths_) return arrays::less(positions, lengths_->reshape({lengths_->size(), 1}));
  return std::nullopt;
}

void ArraysCache::restore(std::vector<arrays::Array> state, const std::vector<std::string>& metaState) {
  std::optional<std::int64_t> count;
  if (metaState.size() >= 2) count = parseMetaStateInteger(metaState[0]);
  // Without a usable slot count the arrays are taken as consecutive slots from 0, and padding and
  // lengths stay as they were.
  if (!count || *count < 0) {
    setState(std::move(state));
    return;
  }
  slots_.assign(static_cast<std::size_t>(*count), arrays::Array());
  auto indices = integerPieces(metaState[1]);
  // The j-th array goes to the j-th listed slot: {"3", "0,2"} with two arrays fills slots 0 and 2
  // and leaves 1 blank. Indices outside the count are skipped, as are surplus indices or arrays.
  for (std::size_t j = 0; j < indices.size() && j < state.size(); ++j)
    if (indices[j] >= 0 && indices[j] < *count) slots_[static_cast<std::size_t>(indices[j])] = state[j];
  leftPadding_ = decodedPadding(metaState, 2);
  lengths_ = decodedPadding(metaState, 3);
}

// Blank slots are left out, so positions survive only through metaState(), whose index list runs
// in the same ascending order.
std::vector<arrays::Array> ArraysCache::state() const {
  std::vector<arrays::Array> out;
  for (const auto& slot : slots_)
    if (slot.valid()) out.push_back(slot);
  return out;
}

void ArraysCache::setState(std::vector<arrays::Array> state) { slots_ = std::move(state); }

std::vector<std::string> ArraysCache::metaState() const {
  std::vector<std::string> out{std::to_string(slots_.size()), joined(occupiedSlots())};
  // Entries are found by position, padding at 2 and lengths at 3, so lengths without padding need
  // a blank entry before them.
  if (leftPadding_ || lengths_) out.push_back(leftPadding_ ? joined(leftPadding_->toVector<std::int64_t>()) : "");
  if (lengths_) out.push_back(joined(lengths_->toVector<std::int64_t>()));
  return out;
}

std::shared_ptr<KVCache> ArraysCache::copy() const {
  auto result = std::make_shared<ArraysCache>(slotCount());
  result->copyContents(*this);
  return result;
}

void ArraysCache::prepare(const std::optional<std::vector<std::int64_t>>& lengths) { lengths_ = integerArray(lengths); }

void ArraysCache::prepareLengthsArray(const std::optional<arrays::Array>& lengths) { lengths_ = lengths; }

// With both gone, makeMask gives no mask until new values are set.
void ArraysCache::finalize() {
  lengths_.reset();
  leftPadding_.reset();
}

void MambaCache::saveSpeculativeCheckpoint(const arrays::Array& a, const arrays::Array& b, std::int64_t advance) {
  // `a` and `b` become slots 0 and 1 on restore. Padding and lengths are stored already reduced by
  // `advance`, as advance() would do, while the live cache is left unchanged.
  SpeculativeCheckpoint checkpoint{{a, b}, offset_, leftPadding_, lengths_};
  if (checkpoint.leftPadding)
    checkpoint.leftPadding = arrays::subtract(*checkpoint.leftPadding, arrays::Array(advance));
  if (checkpoint.lengths) checkpoint.lengths = arrays::subtract(*checkpoint.lengths, arrays::Array(advance));
  checkpoint_ = std::move(checkpoint);
}

bool MambaCache::restoreSpeculativeCheckpoint() {
  if (!checkpoint_) return false;
  slots_ = std::move(checkpoint_->state);
  offset_ = checkpoint_->offset;
  leftPadding_ = std::move(checkpoint_->leftPadding);
  lengths_ = std::move(checkpoint_->lengths);
  // A checkpoint serves once, since its contents were moved out; a second call returns false and
  // changes nothing.
  checkpoint_.reset();
  return true;
}

std::shared_ptr<KVCache> MambaCache::copy() const {
  auto result = std::make_shared<MambaCache>();
  // Copies slots, offset, padding and lengths; a pending checkpoint is not carried over.
  result->copyContents(*this);
  return result;
}

std::optional<arrays::Array> createPaddingMask(const arrays::Array& h, const ArraysCache* cache) {
  if (!cache) return std::nullopt;
  // Axis 1 of `h` is taken as the sequence length.
  return cache->makeMask(h.dim(1));
}

}  // namespace LMCommon
