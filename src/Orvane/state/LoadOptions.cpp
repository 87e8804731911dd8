/*
 * Resolves load options against a model and the machine, then builds the engine request from the
 * outcome. The resolving step settles projector, KV cache type, slots, context and fit; the
 * request step adds only engine settings and takes context, cache type and projector from the
 * model it is given. Callers therefore need to resolve first and pass that result on for all
 * options to take effect. The rest rounds context lengths and stores, reads and hashes the
 * options.
 */
#include "Orvane/state/LoadOptions.hpp"

#include <FitKit/FitEstimator.hpp>
#include <OrvaneCore/coding/Hashing.hpp>
#include <OrvaneCore/coding/JSONCoding.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Orvane {

using OrvaneCore::EngineID;
using OrvaneCore::KVQuant;
using OrvaneCore::ModelFormat;

InspectedModel LoadOptions::inspected(const InspectedModel& model,
                                      const HardwareKit::HardwareSnapshot& hardware) const {
  namespace Fit = FitKit::FitEstimator;

  // The projector comes first because it changes the memory profile, which every estimate below
  // reads.
  const ModelFileInfo facts = model.info.withProjector(projector);
  const bool mlx = facts.format == ModelFormat::mlx;
  const EngineID engine = mlx ? EngineID::mlx : EngineID::llamaCpp;
  // A chosen cache type is dropped for MLX, which falls through to the default for this machine
  // and engine.
  const std::optional<KVQuant> requested = mlx ? std::nullopt : kvQuant;
  const KVQuant resolved = requested.value_or(Fit::defaultKVQuant(hardware, engine));
  // Slot counts below 2, and any count on MLX, become 1.
  const std::int64_t slots = !mlx && model.parallelSlots >= 2 ? model.parallelSlots : 1;
  const bool automatic = contextTokens < 1;

  InspectedModel result;
  result.info = facts;
  result.kvQuant = resolved;
  result.isAutoContext = automatic;
  result.parallelSlots = slots;
  result.libraryID = model.libraryID;

  // Without a profile nothing can be estimated, so fit stays absent. A fixed context is kept as
  // given; an automatic one is the trained length if that is below the fallback: 2048 stays 2048,
  // while 32768 or an unknown length gives 4096.
  if (!facts.memoryProfile) {
    if (!automatic) {
      result.contextTokens = contextTokens;
    } else if (facts.contextLength && *facts.contextLength >= 1 && *facts.contextLength < fallbackContextTokens) {
      result.contextTokens = *facts.contextLength;
    } else {
      result.contextTokens = fallbackContextTokens;
    }
    return result;
  }

  const auto& profile = *facts.memoryProfile;
  const auto maxContext = profile.maxContext;
  auto estimate = [&](std::int64_t tokens, KVQuant quant, std::int64_t cpuLayers) {
    return Fit::estimate(FitKit::FitRequest{profile, tokens, quant, engine, hardware, 0, slots, 0, cpuLayers});
  };

  // First estimate: the automatic choice, or the fixed context within the
  // model's maximum.
  std::int64_t context = 0;
  KVQuant quant = resolved;
  FitKit::FitResult fit;
  if (automatic) {
    std::optional<Fit::AutoContext> choice;
    // The automatic choice picks a cache type along with the context, so it is skipped when the
    // user has asked for one.
    if (!requested) choice = Fit::autoContext(profile, hardware, engine, 0, 0, slots);
    if (choice) {
      context = choice->contextTokens;
      quant = choice->kvQuant;
      fit = choice->result;
    } else {
      context = std::min(maxContext.value_or(fallbackContextTokens), Fit::contextCandidates.front());
      fit = estimate(context, quant, 0);
    }
  } else {
    // A fixed context is only ever lowered: 32768 on a model with a maximum of 8192 becomes 8192,
    // and without a known maximum it stands.
    context = maxContext && *maxContext < contextTokens ? *maxContext : contextTokens;
    fit = estimate(context, quant, 0);
  }

  // Refinement for a chosen KV cache type or experts kept on the CPU: the
  // largest candidate that still runs great, then one final estimate.
  const std::int64_t cpuLayers = mlx ? 0 : std::max<std::int64_t>(cpuMoELayers, 0);
  // The first estimate assumed no experts on the CPU, so its fit must be replaced when there are
  // some.
  if (requested || cpuLayers >= 1) {
    if (automatic) {
      std::vector<std::int64_t> candidates;
      for (auto c : Fit::contextCandidates)
        if (!maxContext || c <= *maxContext) candidates.push_back(c);
      // If the model's maximum lies below every candidate, the context from the first estimate
      // stays.
      if (!candidates.empty()) {
        context = candidates.front();
        // Walks from the last candidate back and stops at the first that runs great. If none does,
        // the front candidate set above remains.
        for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
          if (estimate(*it, resolved, cpuLayers).label == FitKit::FitLabel::runsGreat) {
            context = *it;
            break;
          }
        }
      }
    }
    fit = estimate(context, quant, cpuLayers);
  }

  result.contextTokens = context;
  result.kvQuant = quant;
  result.fit = std::move(fit);
  return result;
}

EngineKit::LoadRequest LoadOptions::loadRequest(const InspectedModel& model) const {
  auto request = model.loadRequest();
  // Embedding, reranking and MLX requests leave here with the values the model gave them.
  if (request.format != ModelFormat::gguf || request.embeddingsOnly || request.reranking) return request;
  request.flashAttention = flashAttention;
  // Absent sends 99, and -3 sends 0, which keeps all layers off the GPU.
  request.gpuLayers = gpuLayers ? std::max<std::int64_t>(*gpuLayers, 0) : 99;
  // From here on, zero or negative numbers become an absent value rather than being passed to the
  // engine as they are.
  request.cacheReuse = cacheReuse >= 1 ? std::optional(cacheReuse) : std::nullopt;
  request.cpuMoELayers = cpuMoELayers >= 1 ? std::optional(cpuMoELayers) : std::nullopt;
  request.tuning = EngineKit::LlamaTuning(threads >= 1 ? std::optional(threads) : std::nullopt,
                                          batchSize >= 1 ? std::optional(batchSize) : std::nullopt, lockMemory,
                                          /*cpuOnly*/ false)
                       .nonDefault();
  return request;
}

std::int64_t LoadOptions::roundedContext(double tokens, std::int64_t lowest, std::int64_t highest) {
  // Below 1 (and NaN) counts as 1; the top bound keeps every step finite
  // and inside 64 bits.
  const double x = tokens >= 1 ? std::min(tokens, 0x1p60) : 1.0;
  const double power = std::exp2(std::round(std::log2(x)));
  // 8000 is about 2 % from 8192 and snaps to it. 6000 is also nearest to 8192 on the log scale but
  // 27 % away, so it becomes 6 × 1024 = 6144.
  double value = std::abs(x - power) / power < 0.06 ? power : std::round(x / 1024) * 1024;
  // Small inputs can round to zero multiples of 1024, as 400 does, and rely on `lowest` to lift
  // them. `highest` is applied last, so it wins if the two bounds conflict.
  value = std::max(value, static_cast<double>(lowest));
  value = std::min(value, static_cast<double>(highest));
  return static_cast<std::int64_t>(value);
}

// The names written here must match those read in fromJSON, since a name it does not find silently
// yields the default.
OrvaneCore::JSON toJSON(const LoadOptions& o, const OrvaneCore::JSONEncoder& encoder) {
  OrvaneCore::JSON object = OrvaneCore::JSON::object();
  encoder.put(object, "contextTokens", o.contextTokens);
  encoder.put(object, "kvQuant", o.kvQuant);
  encoder.put(object, "gpuLayers", o.gpuLayers);
  encoder.put(object, "flashAttention", o.flashAttention);
  encoder.put(object, "cacheReuse", o.cacheReuse);
  encoder.put(object, "cpuMoELayers", o.cpuMoELayers);
  encoder.put(object, "threads", o.threads);
  encoder.put(object, "batchSize", o.batchSize);
  encoder.put(object, "lockMemory", o.lockMemory);
  encoder.put(object, "projector", o.projector);
  encoder.put(object, "draft", o.draft);
  encoder.put(object, "temperature", o.temperature);
  encoder.put(object, "topP", o.topP);
  encoder.put(object, "maxReplyTokens", o.maxReplyTokens);
  return object;
}

void fromJSON(const OrvaneCore::JSON& json, const OrvaneCore::JSONDecoder& decoder, LoadOptions& options) {
  if (!json.is_object())
    throw OrvaneCore::DecodingError::typeMismatch("Expected to decode LoadOptions from an object.");
  // Filled separately and moved into `options` at the end, so a member that throws leaves the
  // caller's options untouched.
  LoadOptions read;
  auto take = [&]<class T>(const char* name, T& field) {
    if (auto v = decoder.optionalField<T>(json, name)) field = std::move(*v);
  };
  take("contextTokens", read.contextTokens);
  // These two are assigned directly because absent is itself a meaningful value for them.
  read.kvQuant = decoder.optionalField<KVQuant>(json, "kvQuant");
  read.gpuLayers = decoder.optionalField<std::int64_t>(json, "gpuLayers");
  take("flashAttention", read.flashAttention);
  take("cacheReuse", read.cacheReuse);
  take("cpuMoELayers", read.cpuMoELayers);
  take("threads", read.threads);
  take("batchSize", read.batchSize);
  take("lockMemory", read.lockMemory);
  take("projector", read.projector);
  take("draft", read.draft);
  take("temperature", read.temperature);
  take("topP", read.topP);
  take("maxReplyTokens", read.maxReplyTokens);
  options = std::move(read);
}

}  // namespace Orvane

// Lists the same fields as the defaulted equality; keep the two in step when adding an option.
std::size_t std::hash<Orvane::LoadOptions>::operator()(const Orvane::LoadOptions& o) const noexcept {
  return OrvaneCore::hashFields(o.contextTokens, o.kvQuant, o.gpuLayers, o.flashAttention, o.cacheReuse, o.cpuMoELayers,
                                o.threads, o.batchSize, o.lockMemory, o.projector, o.draft, o.temperature, o.topP,
                                o.maxReplyTokens);
}
