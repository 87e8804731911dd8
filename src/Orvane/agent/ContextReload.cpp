// Before agent work: a chat model that the automatic choice loaded with less
// than 16,384 tokens of context is loaded again with 32,768 or 16,384 tokens,
// the first that runs great on this machine. A context the user chose, the
// on-device model and a model whose memory needs are unknown stay as they are.
#include <cmath>

#include <FitKit/FitEstimator.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>

#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/agent/AgentFlow.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/agent/AgentTurnTypes.hpp>

namespace Orvane {

std::string contextReloadNotice(std::string_view name, std::int64_t contextTokens) {
  // The context really loaded, in units of 1,024 tokens rounded to the
  // nearest whole number: "20k" for a profile that caps it at 20,000.
  const auto k = static_cast<std::int64_t>(std::llround(static_cast<double>(contextTokens) / 1024.0));
  return "Reloaded " + std::string(name) + " with " + std::to_string(k) + "k of context so the agent has room to work.";
}

conc::Task<void> AgentFlow::reloadContextForAgentIfNeeded() {
  auto self = state_.shared_from_this();
  const auto chat = state_.loadedChatModel();
  if (!chat || chat->isAppleFoundation || chat->request.contextLength >= agentContextMinimum) co_return;
  if (state_.settings().effectiveContextTokens() != 0) co_return;
  const auto current = state_.models.inspected();
  if (!current || !current->isAutoContext) co_return;
  const OrvaneCore::OrvaneModelID id = current->libraryID ? OrvaneCore::OrvaneModelID(*current->libraryID)
                                                          : OrvaneCore::OrvaneModelID::fromFileURL(current->info.url);
  if (id != chat->request.modelID) co_return;

  static const HardwareKit::HardwareSnapshot noHardware{};
  const auto& hw = state_.hardware() ? *state_.hardware() : noHardware;
  const auto engine =
      current->info.format == OrvaneCore::ModelFormat::mlx ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp;
  std::optional<InspectedModel> chosen;
  for (const std::int64_t size : agentContextSizes) {
    const auto kv = state_.settings().isPowerMode() && state_.settings().kvQuant()
                        ? *state_.settings().kvQuant()
                        : FitKit::FitEstimator::defaultKVQuant(hw, engine);
    if (!current->info.memoryProfile) continue;
    const auto& profile = *current->info.memoryProfile;
    const std::int64_t context = profile.maxContext && *profile.maxContext < size ? *profile.maxContext : size;
    FitKit::FitRequest request;
    request.profile = profile;
    request.contextTokens = context;
    request.kvCacheQuant = kv;
    request.engine = engine;
    request.hardware = hw;
    request.parallelSlots = 1;
    const auto fit = FitKit::FitEstimator::estimate(request);
    if (context < agentContextMinimum || fit.label != FitKit::FitLabel::runsGreat) continue;
    InspectedModel next = *current;
    next.fit = fit;
    next.contextTokens = context;
    next.kvQuant = kv;
    next.parallelSlots = 1;
    next.isAutoContext = true;
    chosen = std::move(next);
    break;
  }
  if (!chosen) co_return;

  const std::string name = library_.chatModelName().value_or(current->info.displayName);
  state_.models.inspected.set(*chosen);
  state_.agents.agentNotice.set(contextReloadNotice(name, chosen->contextTokens));
  loading_.load(chosen->loadRequest(), name, false);
  if (const auto running = state_.tasks.loadTask()) {
    try {
      co_await *running;
    } catch (...) {}
  }
}

}  // namespace Orvane
