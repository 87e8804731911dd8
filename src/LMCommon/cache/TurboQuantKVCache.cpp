/*
 * Keeps the keys and values of an attention layer, first as raw arrays and later in coded form.
 * update appends raw positions until compressRawStore encodes them all; from then on
 * appendCompressed is the way to add more. A key width of 0 keeps keys raw, 8 uses affine groups
 * and other widths use a codebook, while values use a codebook in each mode. Stores may hold spare
 * positions, so offset_ alone tells how many are in use. state and setState exchange the used part
 * as a list whose length and the key mode identify its form.
 */
#include <LMCommon/cache/TurboQuantKVCache.hpp>

#include <LMCommon/cache/KVCacheError.hpp>
#include <LMCommon/cache/QuantizedKVCache.hpp>
#include <LMCommon/cache/TurboQuantEncode.hpp>

#include <arrays/Creation.hpp>
#include <arrays/Layout.hpp>
#include <arrays/Memory.hpp>
#include <arrays/Quantized.hpp>

#include <algorithm>

namespace LMCommon {
namespace {

// Positions are axis 2 of every store (the last axis of the norms).
arrays::Array cutPositions(const arrays::Array& a, std::int64_t n) { return arrays::sliceAxis(a, 2, 0, n); }

// Replaces positions start up to, but not including, stop. The updated array is the return value,
// so callers that move a member in must assign the result back to it.
arrays::Array writtenRange(arrays::Array target, const arrays::Array& update, std::int64_t start, std::int64_t stop) {
  return arrays::sliceUpdateAxis(std::move(target), update, 2, start, stop);
}

// With a step of 256, 257 becomes 512 and 256 stays 256. The step must be positive.
std::int64_t roundedUp(std::int64_t n, std::int64_t step) { return (n + step - 1) / step * step; }

// Zeros of `like`'s shape with `positions` on axis 2, holding the first
// `keep` positions of `old` when it exists.
arrays::Array grown(const arrays::Array& old, arrays::Shape shape, arrays::Dtype dtype, std::int64_t positions,
                    std::int64_t keep) {
  shape[2] = positions;
  auto fresh = arrays::zeros(shape, dtype);
  // An old store with fewer than `keep` positions is not carried over at all, since the cut would
  // reach past its end; the new store then stays zero.
  if (keep >= 1 && old.valid() && old.dim(2) >= keep)
    fresh = writtenRange(std::move(fresh), cutPositions(old, keep), 0, keep);
  return fresh;
}

// Counts the whole store, spare positions included: a float32 store of [1, 8, 256, 64] has 131072
// elements and gives 524288 bytes.
std::int64_t bytesOf(const arrays::Array& a) {
  if (!a.valid()) return 0;
  using arrays::Dtype;
  std::int64_t perElement = 4;  // booleans and 64-bit types included
  switch (a.dtype()) {
    case Dtype::UInt8:
    case Dtype::Int8: perElement = 1; break;
    case Dtype::UInt16:
    case Dtype::Int16:
    case Dtype::Float16:
    case Dtype::BFloat16: perElement = 2; break;
    default: break;
  }
  return a.size() * perElement;
}

}  // namespace

// A missing key or value width falls back to bits, so bits = 4 with keyBits = 0 means raw keys
// over 4-bit values. Both mode flags are derived from keyBits_, which therefore has to be declared
// before them in the class.
TurboQuantKVCache::TurboQuantKVCache(std::int64_t bits, std::optional<std::int64_t> keyBits,
                                     std::optional<std::int64_t> valueBits, std::uint64_t seed,
                                     std::int64_t keyGroupSize)
    : bits_(bits),
      keyBits_(keyBits.value_or(bits)),
      valueBits_(valueBits.value_or(bits)),
      seed_(seed),
      affineKeyMode_(keyBits_ == 8),
      keyGroupSize_(keyGroupSize),
      rawKeyMode_(keyBits_ == 0) {}

std::pair<arrays::Array, arrays::Array> TurboQuantKVCache::update(const arrays::Array& keys,
                                                                  const arrays::Array& values) {
  // Once compressed the raw values are gone (and in most modes the raw
  // keys): new positions are stored by the compressed attention only.
  if (isCompressed_)
    throw KVCacheError("TurboQuantKVCache: raw update after compression; new positions go through its attention.");
  const std::int64_t previous = offset_;
  const std::int64_t n = keys.dim(2);
  const bool stored = rawKeys_.valid() && rawValues_.valid();
  // Grows when there are no stores yet or the new positions do not fit behind the used ones.
  if (!stored || previous + n > rawKeys_.dim(2)) {
    // Without stores the first block also covers an offset set from outside.
    const std::int64_t block = roundedUp(stored ? n : previous + n, step_);
    auto keyBlock = arrays::zeros({keys.dim(0), keys.dim(1), block, keys.dim(3)}, keys.dtype());
    auto valueBlock = arrays::zeros({values.dim(0), values.dim(1), block, values.dim(3)}, values.dtype());
    if (stored) {
      // Spare positions are cut off so the new block starts right behind the used ones. With a
      // step of 256, 300 used of 512 and 300 new positions, the stores become 300 + 512 = 812
      // long. On a step boundary no cut is made.
      if (previous % step_ != 0) {
        rawKeys_ = cutPositions(rawKeys_, previous);
        rawValues_ = cutPositions(rawValues_, previous);
      }
      rawKeys_ = arrays::concatenate({rawKeys_, keyBlock}, 2);
      rawValues_ = arrays::concatenate({rawValues_, valueBlock}, 2);
    } else {
      rawKeys_ = std::move(keyBlock);
      rawValues_ = std::move(valueBlock);
    }
    // Counts positions, not steps.
    rawAllocSteps_ = rawKeys_.dim(2);
  }
  offset_ = previous + n;
  rawKeys_ = writtenRange(std::move(rawKeys_), keys, previous, offset_);
  rawValues_ = writtenRange(std::move(rawValues_), values, previous, offset_);
  // Only the used part is returned; the spare positions hold no real keys and must not take part
  // in attention.
  return {cutPositions(rawKeys_, offset_), cutPositions(rawValues_, offset_)};
}

// Replaces the requested group size by one that fits headDim, or throws if there is none. It must
// run before keys are quantized and before checkStoresFit, as both use the resolved keyGroupSize_.
void TurboQuantKVCache::resolveAffineKeyGroupSize(std::int64_t headDim) {
  auto group = resolveQuantizationGroupSize(keyGroupSize_, headDim, headDim);
  if (!group)
    throw KVCacheError(
        "TurboQuant affine key quantization requires head dimensions divisible by one of the supported group sizes "
        "(32, 64, 128). Requested group size: " +
        std::to_string(keyGroupSize_) + ". Key head dim: " + std::to_string(headDim) + ".");
  keyGroupSize_ = *group;
}

void TurboQuantKVCache::ensureCodecs(std::int64_t headDim) {
  // The value codec is set last, so its presence means that both codecs are settled. headDim is
  // not compared here; checkStoresFit catches a codec made for another dimension.
  if (valueCodec_) return;
  // In raw and affine key modes keyCodec_ stays empty, and later code tests for that.
  if (!rawKeyMode_ && !affineKeyMode_) keyCodec_ = sharedMSECodec(headDim, keyBits_, seed_);
  // The shifted seed keeps the value codec's request distinct from the key codec's even when both
  // have the same bit width.
  valueCodec_ = sharedMSECodec(headDim, valueBits_, seed_ + 1);
}

// The encoder works on a flat list of vectors, so batch, heads and positions are folded into one
// axis and unfolded afterwards: [1, 8, 5, dim] is encoded as 40 rows. The packed width is taken
// from the encoder's result.
std::pair<arrays::Array, arrays::Array> TurboQuantKVCache::encodeValues(const arrays::Array& values,
                                                                        std::int64_t headDim) const {
  const std::int64_t b = values.dim(0), h = values.dim(1), t = values.dim(2);
  auto [packed, norms] = turboFusedEncode(values.reshape({b * h * t, headDim}), *valueCodec_, headDim);
  return {packed.reshape({b, h, t, packed.dim(1)}), norms.reshape({b, h, t})};
}

std::pair<arrays::Array, arrays::Array> TurboQuantKVCache::encodeKeysCodebook(const arrays::Array& keys,
                                                                              std::int64_t headDim) const {
  const std::int64_t b = keys.dim(0), h = keys.dim(1), t = keys.dim(2);
  auto flat = keys.reshape({b * h * t, headDim});
  std::pair<arrays::Array, arrays::Array> coded;
  // The calibration scale applies to normalised, rotated coordinates, so this path does the
  // rotation as a step of its own and packs afterwards. Without a scale the fused encoder does
  // everything in one call. Queries must carry the same scale for the scores to match.
  if (keyCalibScale_) {
    auto [rotated, norms] = keyCodec_->normalizedRotation(flat.astype(arrays::Dtype::Float32));
    coded = quantizePackScaled(rotated, norms, *keyCalibScale_, keyCodec_->boundaries(), keyCodec_->codebook(),
                               keyBits_, headDim);
  } else {
    coded = turboFusedEncode(flat, *keyCodec_, headDim);
  }
  return {coded.first.reshape({b, h, t, coded.first.dim(1)}), coded.second.reshape({b, h, t})};
}

void TurboQuantKVCache::compressRawStore() {
  // Calling this again after compression, or on an empty cache, does nothing.
  if (isCompressed_ || !rawKeys_.valid() || !rawValues_.valid() || offset_ <= 0) return;
  auto keys = cutPositions(rawKeys_, offset_), values = cutPositions(rawValues_, offset_);
  const std::int64_t headDim = keys.dim(3);
  // Must come first: compressInitial returns without storing anything when there is no value
  // codec.
  ensureCodecs(headDim);
  compressInitial(keys, values, headDim);
  // The raw arrays are released only after compressInitial has returned. Its own checks throw
  // before any coded store is written, so on such an error the cache is still uncompressed and
  // readable.
  rawValues_ = arrays::Array();
  // In raw key mode the key store stays, with its spare positions, because appendCompressed goes
  // on writing into it.
  if (!rawKeyMode_) {
    rawKeys_ = arrays::Array();
    rawAllocSteps_ = 0;
  }
  isCompressed_ = true;
  arrays::clearCache();
}

void TurboQuantKVCache::compressInitial(const arrays::Array& keys, const arrays::Array& values, std::int64_t headDim) {
  if (!valueCodec_) return;
  if (values.dim(3) != headDim)
    throw KVCacheError("TurboQuant compression requires equal key and value head dimensions; received " +
                       std::to_string(headDim) + " and " + std::to_string(values.dim(3)) + ".");
  if (affineKeyMode_) resolveAffineKeyGroupSize(headDim);
  const std::int64_t t = keys.dim(2);
  const std::int64_t capacity = roundedUp(t, step_);
  auto [valuePacked, valueNorms] = encodeValues(values, headDim);
  // Copies an encoded part into a zeroed store with room to grow. With a step of 256, 300
  // positions get a store of 512.
  auto store = [&](const arrays::Array& part) {
    arrays::Shape shape = part.shape();
    return writtenRange(grown(arrays::Array(), shape, part.dtype(), capacity, 0), part, 0, t);
  };
  if (affineKeyMode_) {
    auto [w, s, bias] = arrays::quantize(keys, static_cast<int>(keyGroupSize_), 8);
    // The quantizer may return no biases. Zeros decode to the same values and keep the affine form
    // at its full set of arrays, which state requires.
    if (!bias.valid()) bias = arrays::zerosLike(s);
    affKeyW_ = store(w);
    affKeyScales_ = store(s);
    affKeyBiases_ = store(bias);
  } else if (!rawKeyMode_ && keyCodec_) {
    // Has to be set before the keys are encoded, since encodeKeysCodebook chooses its path by it.
    // It is measured on these first keys and reused for all appended ones, so old and new codes
    // stay on one scale.
    keyCalibScale_ = turboKeyCalibrationScale(keys, *keyCodec_);
    auto [keyPacked, keyNorms] = encodeKeysCodebook(keys, headDim);
    keyPackedMSE_ = store(keyPacked);
    keyNorms_ = store(keyNorms);
  }
  valPackedMSE_ = store(valuePacked);
  valNorms_ = store(valueNorms);
  // One capacity for all coded stores. Raw keys are tracked separately in rawAllocSteps_.
  compressedAllocSteps_ = capacity;
}

void TurboQuantKVCache::appendCompressed(const arrays::Array& keys, const arrays::Array& values) {
  const std::int64_t headDim = keys.dim(3);
  if (values.dim(3) != headDim)
    throw KVCacheError("TurboQuant compression requires equal key and value head dimensions; received " +
                       std::to_string(headDim) + " and " + std::to_string(values.dim(3)) + ".");
  // The codecs and the group size must be settled before checkStoresFit, which reads both. All
  // these checks come before the first write, so a mismatch leaves the stored positions untouched.
  ensureCodecs(headDim);
  if (affineKeyMode_) resolveAffineKeyGroupSize(headDim);
  checkStoresFit(keys);
  // The new positions fill the range from e up to, but not including, m.
  const std::int64_t e = offset_, n = keys.dim(2), m = e + n;
  const std::int64_t capacity = roundedUp(m, step_);
  auto [valuePacked, valueNorms] = encodeValues(values, headDim);

  // A store that is missing (a restored state of another form) is rebuilt
  // with the others, so writes never land outside an array.
  auto growAll = [&](std::vector<std::pair<arrays::Array*, const arrays::Array*>> stores) {
    // If one store is too short, all in the list are rebuilt, so that the shared capacity is true
    // for each of them. With a step of 256, 250 used and 10 new positions need 260 and get 512.
    bool needed = compressedAllocSteps_ < m;
    for (auto& [store, part] : stores) needed = needed || !store->valid() || store->dim(2) < m;
    if (!needed) return;
    for (auto& [store, part] : stores) *store = grown(*store, part->shape(), part->dtype(), capacity, e);
    compressedAllocSteps_ = capacity;
  };

  if (affineKeyMode_) {
    auto [w, s, bias] = arrays::quantize(keys, static_cast<int>(keyGroupSize_), 8);
    if (!bias.valid()) bias = arrays::zerosLike(s);
    growAll({{&affKeyW_, &w},
             {&affKeyScales_, &s},
             {&affKeyBiases_, &bias},
             {&valPackedMSE_, &valuePacked},
             {&valNorms_, &valueNorms}});
    affKeyW_ = writtenRange(std::move(affKeyW_), w, e, m);
    affKeyScales_ = writtenRange(std::move(affKeyScales_), s, e, m);
    affKeyBiases_ = writtenRange(std::move(affKeyBiases_), bias, e, m);
  } else if (rawKeyMode_) {
    // Raw keys are checked on their own, as their capacity comes from the uncompressed phase and
    // can differ from that of the coded values.
    if (rawAllocSteps_ < m || !rawKeys_.valid() || rawKeys_.dim(2) < m) {
      rawKeys_ = grown(rawKeys_, keys.shape(), keys.dtype(), capacity, e);
      rawAllocSteps_ = capacity;
    }
    growAll({{&valPackedMSE_, &valuePacked}, {&valNorms_, &valueNorms}});
    rawKeys_ = writtenRange(std::move(rawKeys_), keys, e, m);
  } else {
    auto [keyPacked, keyNorms] = encodeKeysCodebook(keys, headDim);
    growAll({{&keyPackedMSE_, &keyPacked},
             {&keyNorms_, &keyNorms},
             {&valPackedMSE_, &valuePacked},
             {&valNorms_, &valueNorms}});
    keyPackedMSE_ = writtenRange(std::move(keyPackedMSE_), keyPacked, e, m);
    keyNorms_ = writtenRange(std::move(keyNorms_), keyNorms, e, m);
  }
  offset_ = m;
  // The value stores are written here for all three key modes; each branch above has already made
  // sure that they reach m.
  valPackedMSE_ = writtenRange(std::move(valPackedMSE_), valuePacked, e, m);
  valNorms_ = writtenRange(std::move(valNorms_), valueNorms, e, m);
}

void TurboQuantKVCache::checkStoresFit(const arrays::Array& keys) const {
  const std::int64_t batch = keys.dim(0), heads = keys.dim(1), headDim = keys.dim(3);
  auto fits = [&](const arrays::Array& store, std::optional<std::int64_t> width) {
    // A missing store counts as fitting, because appendCompressed creates it before writing.
    if (!store.valid()) return true;
    if (store.dim(0) != batch || store.dim(1) != heads) return false;
    // Norms have no axis per vector, so they are checked without a width; batch and heads must
    // match in any case.
    return !width || (store.ndim() == 4 && store.dim(3) == *width);
  };
  // Requires ensureCodecs to have run, as valueCodec_ is used without a test.
  bool ok = valueCodec_->dim() == headDim && (!keyCodec_ || keyCodec_->dim() == headDim) &&
            fits(valPackedMSE_, turboPackedWidth(headDim, valueBits_)) && fits(valNorms_, std::nullopt);
  if (affineKeyMode_)
    ok = ok && fits(affKeyW_, headDim / 4) && fits(affKeyScales_, headDim / keyGroupSize_) &&
         fits(affKeyBiases_, headDim / keyGroupSize_);
  else if (rawKeyMode_)
    ok = ok && fits(rawKeys_, headDim);
  else
    ok = ok && fits(keyPackedMSE_, turboPackedWidth(headDim, keyBits_)) && fits(keyNorms_, std::nullopt) &&
         (!keyCalibScale_ || keyCalibScale_->size() == headDim);
  if (!ok)
    throw KVCacheError("TurboQuant cache: the stored vectors do not fit keys of head dimension " +
                       std::to_string(headDim) + ".");
}

// The order and number of arrays form the contract with setState: 2 for the uncompressed form, 5
// for affine keys, 3 for raw keys, and 4 for codebook keys or 5 with the calibration scale. If one
// of the needed stores is missing the list is empty, never partial.
std::vector<arrays::Array> TurboQuantKVCache::state() const {
  if (offset_ <= 0) return {};
  if (!isCompressed_) {
    if (rawKeys_.valid() && rawValues_.valid())
      return {cutPositions(rawKeys_, offset_), cutPositions(rawValues_, offset_)};
    return {};
  }
  if (!valPackedMSE_.valid() || !valNorms_.valid()) return {};
  const auto values = cutPositions(valPackedMSE_, offset_), norms = cutPositions(valNorms_, offset_);
  if (affineKeyMode_) {
    if (!affKeyW_.valid() || !affKeyScales_.valid() || !affKeyBiases_.valid()) return {};
    return {cutPositions(affKeyW_, offset_), cutPositions(affKeyScales_, offset_), cutPositions(affKeyBiases_, offset_),
            values, norms};
  }
  if (rawKeyMode_) {
    if (!rawKeys_.valid()) return {};
    return {cutPositions(rawKeys_, offset_), values, norms};
  }
  if (!keyPackedMSE_.valid() || !keyNorms_.valid()) return {};
  std::vector<arrays::Array> out{cutPositions(keyPackedMSE_, offset_), cutPositions(keyNorms_, offset_), values, norms};
  // Goes last so that the first four entries mean the same with and without it.
  if (keyCalibScale_) out.push_back(*keyCalibScale_);
  return out;
}

void TurboQuantKVCache::setState(std::vector<arrays::Array> state) {
  const std::size_t n = state.size();
  // Five arrays can mean affine keys or codebook keys with a calibration scale, so the mode set by
  // the constructor decides. A count that matches no branch leaves the cache as it was.
  if (n == 5 && affineKeyMode_) {
    affKeyW_ = state[0];
    affKeyScales_ = state[1];
    affKeyBiases_ = state[2];
    valPackedMSE_ = state[3];
    valNorms_ = state[4];
    // The restored arrays have no spare positions, so capacity equals offset and the next append
    // grows the stores.
    offset_ = compressedAllocSteps_ = state[0].dim(2);
    isCompressed_ = true;
  } else if (n == 5 && !rawKeyMode_) {
    keyPackedMSE_ = state[0];
    keyNorms_ = state[1];
    valPackedMSE_ = state[2];
    valNorms_ = state[3];
    keyCalibScale_ = state[4];
    offset_ = compressedAllocSteps_ = state[0].dim(2);
    isCompressed_ = true;
  } else if (n == 3 && rawKeyMode_) {
    rawKeys_ = state[0];
    valPackedMSE_ = state[1];
    valNorms_ = state[2];
    offset_ = rawAllocSteps_ = state[0].dim(2);
    // Taken from the value store, as raw keys and coded values keep separate capacities.
    compressedAllocSteps_ = state[1].dim(2);
    isCompressed_ = true;
  } else if (n == 2) {
    rawKeys_ = state[0];
    rawValues_ = state[1];
    offset_ = rawAllocSteps_ = state[0].dim(2);
    // Two arrays are the uncompressed form, so update accepts new positions again.
    isCompressed_ = false;
  } else if (n == 4) {
    keyPackedMSE_ = state[0];
    keyNorms_ = state[1];
    valPackedMSE_ = state[2];
    valNorms_ = state[3];
    offset_ = compressedAllocSteps_ = state[0].dim(2);
    isCompressed_ = true;
  }
}

std::vector<std::string> TurboQuantKVCache::metaState() const {
  return {std::to_string(offset_), std::to_string(bits_), std::to_string(keyBits_), std::to_string(valueBits_),
          std::to_string(seed_)};
}

void TurboQuantKVCache::setMetaState(std::vector<std::string> metaState) {
  // Shorter lists are ignored. Of the five entries only the offset is taken over; the widths and
  // the seed stay as constructed. An offset that does not parse leaves the current one, which
  // setState derives from the array length.
  if (metaState.size() <= 4) return;
  if (auto offset = parseMetaStateInteger(metaState[0])) offset_ = *offset;
}

// Returns the cache to its uncompressed, empty form so that update works again. The codecs are
// kept.
void TurboQuantKVCache::dropStores() {
  for (auto* store : {&rawKeys_, &rawValues_, &affKeyW_, &affKeyScales_, &affKeyBiases_, &keyPackedMSE_, &keyNorms_,
                      &valPackedMSE_, &valNorms_})
    *store = arrays::Array();
  keyCalibScale_.reset();
  rawAllocSteps_ = compressedAllocSteps_ = 0;
  isCompressed_ = false;
}

std::int64_t TurboQuantKVCache::trim(std::int64_t n) {
  if (n <= 0 || offset_ <= 0) return 0;
  const std::int64_t previous = offset_;
  const std::int64_t removed = std::min(previous, n);
  // A partial trim only lowers the offset; the stores keep their size and later writes overwrite
  // the positions behind it. Trimming 25 from 10 removes 10, drops the stores and returns 10.
  offset_ -= removed;
  if (n >= previous) dropStores();
  return removed;
}

// The arrays are duplicated, so writes to one cache do not reach the other. The constructor
// derives the key mode again from the resolved key width, and the codecs are handed over instead
// of being requested anew.
std::shared_ptr<KVCache> TurboQuantKVCache::copy() const {
  auto result = std::make_shared<TurboQuantKVCache>(bits_, keyBits_, valueBits_, seed_, keyGroupSize_);
  // Missing stores stay missing, so the copy has the same form as its source.
  auto duplicate = [](const arrays::Array& a) { return a.valid() ? arrays::copy(a) : arrays::Array(); };
  result->offset_ = offset_;
  result->affKeyW_ = duplicate(affKeyW_);
  result->affKeyScales_ = duplicate(affKeyScales_);
  result->affKeyBiases_ = duplicate(affKeyBiases_);
  result->keyCodec_ = keyCodec_;
  result->valueCodec_ = valueCodec_;
  result->rawKeys_ = duplicate(rawKeys_);
  result->rawValues_ = duplicate(rawValues_);
  result->rawAllocSteps_ = rawAllocSteps_;
  result->keyPackedMSE_ = duplicate(keyPackedMSE_);
  result->keyNorms_ = duplicate(keyNorms_);
  result->valPackedMSE_ = duplicate(valPackedMSE_);
  result->valNorms_ = duplicate(valNorms_);
  result->compressedAllocSteps_ = compressedAllocSteps_;
  if (keyCalibScale_) result->keyCalibScale_ = arrays::copy(*keyCalibScale_);
  result->isCompressed_ = isCompressed_;
  result->step_ = step_;
  return result;
}

// Measures allocated capacity, not used positions, so a partial trim does not lower it.
std::int64_t TurboQuantKVCache::storageByteCount() const {
  std::int64_t total = 0;
  for (const auto* store : {&rawKeys_, &rawValues_, &affKeyW_, &affKeyScales_, &affKeyBiases_, &keyPackedMSE_,
                            &keyNorms_, &valPackedMSE_, &valNorms_})
    total += bytesOf(*store);
  if (keyCalibScale_) total += bytesOf(*keyCalibScale_);
  return total;
}

}  // namespace LMCommon
