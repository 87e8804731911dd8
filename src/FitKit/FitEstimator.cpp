/*
 * Adds up a model's memory need, divides it by what the machine can spare, and turns the ratio
 * into a label and a sentence. estimate, explanation, autoContext and cpuMoELayersNeeded all go
 * through compute, which calls the public step functions and collects their figures in a
 * FitBreakdown; the two searches rerun it with one number changed. multiFit works on the totals of
 * finished results instead. No state is kept between calls, so their order doesn't matter.
 * UINT64_MAX marks a sum too large to count, and steps that handle a total have to pass it on
 * unchanged.
 */
#include <FitKit/FitEstimator.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace FitKit::FitEstimator {

namespace {

using OrvaneCore::EngineID;
using OrvaneCore::KVQuant;
constexpr std::uint64_t gib = OrvaneCore::ByteSize::gib;
constexpr double infinity = std::numeric_limits<double>::infinity();

// Sticks at UINT64_MAX instead of wrapping: a wrapped sum would look small and seem to fit, while
// ratioOf recognises the stuck value and answers infinity.
std::uint64_t add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

std::uint64_t subtractOrZero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// A floating-point byte count cut to a whole number: NaN and negatives are
// 0, anything from 2^64 up the largest count.
std::uint64_t wholeBytes(double bytes) {
  if (!(bytes > 0)) return 0;
  // The literal is 2^64, the first double out of range. Converting it or anything larger to
  // uint64_t is undefined behaviour, so it must be caught before the cast.
  if (bytes >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(bytes);
}

// A projector without a known family still counts as vision, with the figures of `other`. With
// neither, the image steps return 0.
std::optional<VisionFamily> effectiveFamily(const ModelMemoryProfile& p) {
  if (p.visionFamily) return p.visionFamily;
  if (p.hasVisionProjector) return VisionFamily::other;
  return std::nullopt;
}

// Need over budget; a saturated need or an empty budget is infinitely too big.
double ratioOf(std::uint64_t need, std::uint64_t budget) {
  if (budget == 0 || need == UINT64_MAX) return infinity;
  return static_cast<double>(need) / static_cast<double>(budget);
}

std::int64_t effectiveCPULayers(const FitRequest& r) {
  // The layers test must stay ahead of the clamp, since std::clamp is undefined when its upper
  // bound lies below its lower one.
  if (r.engine != EngineID::llamaCpp || !r.profile.isMoE() || r.profile.layers < 1) return 0;
  return std::clamp<std::int64_t>(r.cpuMoELayers, 0, r.profile.layers);
}

std::string_view verdict(FitLabel label) {
  switch (label) {
    case FitLabel::runsGreat: return "so it should run great";
    case FitLabel::runsOK: return "so it should run OK, though it may slow down with other apps open";
    case FitLabel::tight: return "so it's a tight fit and your computer may slow down";
    case FitLabel::tooBig: return "so it's too big for this computer";
  }
  return "so it's too big for this computer";
}

FitResult compute(const FitRequest& r) {
  const ModelMemoryProfile& p = r.profile;
  FitBreakdown b;
  b.imageTokens = imageTokens(p, r.expectedImages);
  std::int64_t tokens = 0;
  // Image tokens occupy the cache like text: a context of 8192 with two llava images is planned as
  // 8192 + 2 * 1024 = 10240 tokens.
  if (__builtin_add_overflow(std::max<std::int64_t>(r.contextTokens, 0), b.imageTokens, &tokens)) tokens = INT64_MAX;
  b.weightsBytes = p.weightsBytes;
  b.kvBytes = kvCacheBytes(p, tokens, r.kvCacheQuant, r.parallelSlots);
  b.computeBytes = computeBytes(p.weightsBytes);
  b.visionEncoderBytes = visionEncoderBytes(p, r.expectedImages);
  b.mmprojBytes = r.engine == EngineID::llamaCpp ? p.mmprojBytes : 0;
  b.engineBytes = engineBytes(r.engine);
  const std::uint64_t total =
      add(add(add(add(add(b.weightsBytes, b.mmprojBytes), b.kvBytes), b.computeBytes), b.visionEncoderBytes),
          b.engineBytes);

  const auto& h = r.hardware;
  b.osHeadroomBytes = osHeadroomBytes(h.physicalMemoryBytes);
  // Loaded models come off both budgets, the system headroom off main memory only. Each
  // subtraction stops at 0, which ratioOf then treats as infinitely too small.
  b.gpuBudgetBytes = subtractOrZero(h.gpuWorkingSetBytes, r.alreadyLoadedBytes);
  b.ramBudgetBytes = subtractOrZero(subtractOrZero(h.physicalMemoryBytes, b.osHeadroomBytes), r.alreadyLoadedBytes);
  b.cpuMoELayers = effectiveCPULayers(r);
  b.cpuExpertBytes = cpuExpertBytes(p, b.cpuMoELayers);

  FitResult result;
  result.totalBytes = total;
  // With no experts on the CPU the whole need must fit the smaller budget. Otherwise two limits
  // hold at once: the part without those experts against the GPU budget, and the full total
  // against main memory. The worse ratio decides. For a total of 20 GB with 12 GB of experts, a
  // GPU budget of 10 and a memory budget of 40, the ratios are 0.8 and 0.5, so the result is 0.8,
  // runs OK; with no experts moved it would be 20 / 10 = 2, too big.
  if (b.cpuExpertBytes == 0) {
    result.budgetBytes = std::min(b.gpuBudgetBytes, b.ramBudgetBytes);
    result.ratio = ratioOf(total, result.budgetBytes);
  } else {
    // A saturated total must stay saturated; taking the experts off would leave a finite number
    // that ratioOf no longer recognises.
    const std::uint64_t gpuPart = total == UINT64_MAX ? UINT64_MAX : subtractOrZero(total, b.cpuExpertBytes);
    const double gpuRatio = ratioOf(gpuPart, b.gpuBudgetBytes);
    const double ramRatio = ratioOf(total, b.ramBudgetBytes);
    result.ratio = std::max(gpuRatio, ramRatio);
    result.budgetBytes = ramRatio <= gpuRatio ? b.gpuBudgetBytes : b.ramBudgetBytes;
  }
  result.label = fitLabel(result.ratio);
  result.breakdown = b;

  using OrvaneCore::ByteSize::formatBinary;
  if (b.cpuExpertBytes == 0) {
    result.explanation = "This model needs about " + formatBinary(total) + ". Your computer can give it about " +
                         formatBinary(result.budgetBytes) + ", " + std::string(verdict(result.label)) + ".";
  } else {
    result.explanation = "With the experts of " + std::to_string(b.cpuMoELayers) +
                         " layers on the CPU, this model needs about " + formatBinary(b.gpuBytes()) +
                         " of GPU memory (" + formatBinary(total) + " in total). Your computer can give it about " +
                         formatBinary(b.gpuBudgetBytes) + " of GPU memory and " + formatBinary(b.ramBudgetBytes) +
                         " in total, " + std::string(verdict(result.label)) + ".";
  }
  return result;
}

}  // namespace

std::int64_t Constants::tokensPerImage(VisionFamily family) {
  switch (family) {
    case VisionFamily::gemma3: return 256;
    case VisionFamily::qwenVL: return 1024;
    case VisionFamily::llava: return 1024;
    case VisionFamily::smolVLM: return 81;
    case VisionFamily::other: return 768;
  }
  return 768;
}

// Capped at maxImages: three gemma3 images give 3 * 256 = 768 tokens, while ten images of family
// `other` count as four, 3072.
std::int64_t imageTokens(const ModelMemoryProfile& profile, std::int64_t expectedImages) {
  auto family = effectiveFamily(profile);
  if (!family) return 0;
  return std::clamp<std::int64_t>(expectedImages, 0, Constants::maxImages) * Constants::tokensPerImage(*family);
}

// Depends on whether images are expected, not on how many. A gemma3 image gives 256 * 512 KiB,
// about 134 MB, and is raised to the floor of 256 MB; a qwenVL image gives 1024 * 512 KiB, about
// 537 MB.
std::uint64_t visionEncoderBytes(const ModelMemoryProfile& profile, std::int64_t expectedImages) {
  auto family = effectiveFamily(profile);
  if (!family || expectedImages < 1) return 0;
  const auto perImage = static_cast<std::uint64_t>(Constants::tokensPerImage(*family)) * Constants::visionBytesPerToken;
  return std::max(perImage, Constants::visionFloorBytes);
}

// Computes in double, where large products lose precision but can't wrap, and converts to whole
// bytes once at the end. Layers fall into three groups: full attention grows with the token count,
// sliding-window layers level off, and recurrent layers cost a fixed state.
std::uint64_t kvCacheBytes(const ModelMemoryProfile& p, std::int64_t tokens, KVQuant quant, std::int64_t slots) {
  // Negative counts from a damaged profile count as 0 rather than turning
  // the cache negative.
  auto count = [](std::int64_t v) { return static_cast<double>(std::max<std::int64_t>(v, 0)); };
  const double e = OrvaneCore::bytesPerElement(quant);
  const std::int64_t t = std::max<std::int64_t>(tokens, 0);
  // Bytes one layer needs per token; the factor 2 covers the key and the value.
  const double full = e * 2 * count(p.kvHeads) * count(p.headDim);
  const double windowed = e * 2 * count(p.swaKVHeads.value_or(p.kvHeads)) * count(p.swaHeadDim.value_or(p.headDim));

  std::int64_t cacheLayers = 0;
  if (p.kvLayers) {
    cacheLayers = *p.kvLayers;
  } else if (__builtin_sub_overflow(p.layers, p.recurrentLayers, &cacheLayers)) {
    cacheLayers = p.recurrentLayers < 0 ? INT64_MAX : INT64_MIN;
  }
  const std::int64_t n = p.layers >= 1 && cacheLayers >= 1 ? std::min(p.layers, cacheLayers) : 0;

  double k = 0;
  if (p.slidingWindow && p.slidingWindow->tokens >= 1 && p.slidingWindow->layers >= 1) {
    const std::int64_t w = p.slidingWindow->tokens;
    // Limited to n so that n - m, the number of full-attention layers, can't go negative.
    const std::int64_t m = std::min(n, p.slidingWindow->layers);
    const double inFlight = static_cast<double>(
        std::min(w > INT64_MAX - Constants::swaBatchTokens ? INT64_MAX : w + Constants::swaBatchTokens, t));
    // Cells per windowed layer: three copies of the window plus the window and one batch, rounded
    // up to a multiple of 256. A window of 1024 at 8192 tokens gives 3 * 1024 + 1536 = 4608 cells
    // rather than 8192.
    const double cells = static_cast<double>(Constants::swaWindowCopies) * static_cast<double>(std::min(t, w)) +
                         std::ceil(inFlight / 256.0) * 256.0;
    k = full * static_cast<double>(t) * static_cast<double>(n - m) + windowed * cells * static_cast<double>(m);
  } else {
    k = full * static_cast<double>(t) * static_cast<double>(n);
  }
  const std::int64_t recurrent = p.layers >= 1 && p.recurrentLayers >= 1 ? std::min(p.layers, p.recurrentLayers) : 0;
  k += static_cast<double>(recurrent) * static_cast<double>(p.recurrentStateBytes);

  const std::uint64_t perSequence = wholeBytes(k);
  std::uint64_t all = 0;
  // Each slot is charged for a full context of its own, so two slots double the cache and the
  // recurrent state.
  if (__builtin_mul_overflow(perSequence, static_cast<std::uint64_t>(std::max<std::int64_t>(slots, 1)), &all))
    return UINT64_MAX;
  return all;
}

// One percent of the weights, but at least the floor, which decides up to 25.6 GB of weights; 40
// GB gives 400 MB.
std::uint64_t computeBytes(std::uint64_t weightsBytes) {
  return std::max(Constants::computeFloorBytes,
                  wholeBytes(static_cast<double>(weightsBytes) * Constants::computeFraction));
}

std::uint64_t engineBytes(EngineID engine) {
  return engine == EngineID::llamaCpp ? Constants::llamaCppEngineBytes : Constants::mlxEngineBytes;
}

// The limits are in GiB but the headrooms are decimal bytes. Each limit belongs to the step above
// it, so exactly 20 GiB keeps 4 GB free.
std::uint64_t osHeadroomBytes(std::uint64_t physical) {
  if (physical < 12 * gib) return 3'000'000'000;
  if (physical < 20 * gib) return 3'500'000'000;
  if (physical < 44 * gib) return 4'000'000'000;
  return 6'000'000'000;
}

// Assumes the expert weights are spread evenly over the layers: with an expert fraction of 0.8, 40
// GB of weights and 10 of 40 layers, about 8 GB stay in main memory.
std::uint64_t cpuExpertBytes(const ModelMemoryProfile& profile, std::int64_t cpuLayers) {
  if (!profile.isMoE() || profile.layers < 1) return 0;
  const std::int64_t layers = std::clamp<std::int64_t>(cpuLayers, 0, profile.layers);
  if (layers == 0) return 0;
  return wholeBytes(profile.expertFraction() * static_cast<double>(profile.weightsBytes) * static_cast<double>(layers) /
                    static_cast<double>(profile.layers));
}

FitResult estimate(const FitRequest& request) { return compute(request); }

std::string explanation(const FitRequest& request) { return compute(request).explanation; }

KVQuant defaultKVQuant(const HardwareKit::HardwareSnapshot& hardware, EngineID engine) {
  return engine == EngineID::llamaCpp && hardware.physicalMemoryBytes < 20 * gib ? KVQuant::q8_0 : KVQuant::f16;
}

std::optional<AutoContext> autoContext(const ModelMemoryProfile& profile, const HardwareKit::HardwareSnapshot& hardware,
                                       EngineID engine, std::uint64_t alreadyLoadedBytes, std::int64_t expectedImages,
                                       std::int64_t parallelSlots) {
  const KVQuant quant = defaultKVQuant(hardware, engine);
  std::vector<std::int64_t> candidates;
  for (auto c : contextCandidates)
    if (!profile.maxContext || c <= *profile.maxContext) candidates.push_back(c);
  // The list is empty only when maxContext is set and below 4096, so the dereference is valid and
  // that smaller maximum becomes the sole candidate.
  if (candidates.empty()) candidates.push_back(std::min<std::int64_t>(*profile.maxContext, 4096));

  auto at = [&](std::int64_t tokens) {
    return estimate(
        FitRequest{profile, tokens, quant, engine, hardware, alreadyLoadedBytes, parallelSlots, expectedImages, 0});
  };
  // Candidates ascend, so walking backwards makes the first hit the largest. Larger contexts that
  // merely run OK are passed over; only the smallest is accepted with that label.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto result = at(*it);
    if (result.label == FitLabel::runsGreat) return AutoContext{*it, quant, std::move(result)};
  }
  auto smallest = at(candidates.front());
  if (smallest.label == FitLabel::runsOK) return AutoContext{candidates.front(), quant, std::move(smallest)};
  return std::nullopt;
}

MultiFit multiFit(const std::vector<FitResult>& loaded, const FitResult& newModel,
                  const HardwareKit::HardwareSnapshot& hardware) {
  MultiFit m;
  m.budgetBytes = std::min(subtractOrZero(hardware.physicalMemoryBytes, osHeadroomBytes(hardware.physicalMemoryBytes)),
                           hardware.gpuWorkingSetBytes);
  // Loaded models count on the side of the need here, so the budget above must not have them
  // subtracted as well.
  for (const auto& r : loaded) m.loadedBytes = add(m.loadedBytes, r.totalBytes);
  m.newBytes = newModel.totalBytes;
  m.ratio = ratioOf(add(m.loadedBytes, m.newBytes), m.budgetBytes);
  m.label = fitLabel(m.ratio);
  m.fits = m.label != FitLabel::tooBig;
  return m;
}

// Binary search over the layer count, which overrides the one in the request. It relies on the
// label never getting worse as layers move: the GPU part shrinks while the total held against main
// memory stays the same. The comparison with `target` relies on FitLabel running from best to
// worst.
std::optional<std::int64_t> cpuMoELayersNeeded(const FitRequest& request, FitLabel target) {
  auto reaches = [&](std::int64_t layers) {
    FitRequest r = request;
    r.cpuMoELayers = layers;
    return estimate(r).label <= target;
  };
  if (reaches(0)) return 0;
  const auto& p = request.profile;
  if (request.engine != EngineID::llamaCpp || !p.isMoE() || p.layers < 1) return std::nullopt;
  if (!reaches(p.layers)) return std::nullopt;
  if (p.layers == 1) return 1;
  std::int64_t low = 1, high = p.layers;
  // `high` always reaches the target and everything below `low` misses it. If 10 of 32 layers are
  // needed, the tries are 16, 8, 12, 10 and 9, and the loop ends at 10.
  while (low < high) {
    const std::int64_t mid = low + (high - low) / 2;
    if (reaches(mid)) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return low;
}

}  // namespace FitKit::FitEstimator

std::size_t std::hash<FitKit::FitEstimator::AutoContext>::operator()(
    const FitKit::FitEstimator::AutoContext& a) const noexcept {
  return OrvaneCore::hashFields(a.contextTokens, a.kvQuant, std::hash<FitKit::FitResult>{}(a.result));
}
