/*
 * Derives one RunStatus from the application and agent state, and turns it into a label, a symbol,
 * a percentage and a hash. A model load comes first, then an agent's running tool, then the prompt
 * and stream figures, which progressStatus judges by the same rules for agent and chat. The order
 * of the variant's alternatives matters beyond its declaration: symbol() switches on the index and
 * the hash is seeded with it.
 */
#include <Orvane/transcript/RunStatus.hpp>

#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/agent/AgentController.hpp>
#include <Orvane/agent/ParallelLookups.hpp>
#include <Orvane/agent/ToolCallLabels.hpp>

#include <Orvane/transcript/Figures.hpp>

namespace Orvane {

namespace {

// Joins the call operators of several lambdas into one visitor, so std::visit picks by the
// alternative's type. An alternative that no lambda accepts fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool endsWithGB(std::string_view text) { return text.size() >= 3 && text.substr(text.size() - 3) == " GB"; }

// What the progress rules read, from the agent's controller or the chat.
struct ProgressSource {
  // These are references, so a ProgressSource serves one call and must not be stored past the
  // values it was built from.
  const std::optional<EngineKit::PromptProgress>& promptProgress;
  const std::string& streamingText;
  const std::string& streamingReasoning;
  const std::optional<double>& liveTokensPerSecond;
};

// Text or reasoning that has begun outranks the prompt figures. With 1024 of 4096 tokens processed
// and nothing streamed the result is Prefill{1024, 4096}; the first streamed character makes it
// Generating, even though the progress is still present.
RunStatus progressStatus(const ProgressSource& source, std::string idleText) {
  const bool textBegun = !source.streamingText.empty() || !source.streamingReasoning.empty();
  // A total below 1 does not count as a prefill, so the choice falls to the streamed text and the
  // speed.
  if (source.promptProgress && source.promptProgress->total >= 1) {
    if (textBegun) return {RunStatus::Generating{source.liveTokensPerSecond}};
    return {RunStatus::Prefill{source.promptProgress->processed, source.promptProgress->total}};
  }
  // A measured speed is enough to count as writing before any text has arrived.
  if (textBegun || source.liveTokensPerSecond) return {RunStatus::Generating{source.liveTokensPerSecond}};
  return {RunStatus::Working{std::move(idleText)}};
}

// The tool step of an agent's turn. Of several running calls the first by
// call id is taken, the same one on every drawing, so the chip does not
// flicker between calls.
std::optional<RunStatus> toolStep(const AgentController& agent) {
  const auto& calls = agent.calls();
  // A text for parallel lookups takes precedence over the label of a single call.
  if (auto lookups = parallelLookupsText(calls, agent.isRunning())) return RunStatus{RunStatus::Tool{*lookups}};
  for (const auto& [id, call] : calls) {
    // A call with an outcome is finished. One that is unfinished but has neither an invocation nor
    // an external name is passed over as well, so a later call can still supply the label.
    if (call.outcome) continue;
    if (call.invocation) return RunStatus{RunStatus::Tool{toolCallLabel(*call.invocation)}};
    if (call.externalName) return RunStatus{RunStatus::Tool{call.externalTitle.value_or(*call.externalName)}};
  }
  return std::nullopt;
}

}  // namespace

std::string RunStatus::englishGrouping(std::int64_t number) {
  // Negating the smallest 64-bit value would overflow, so one is added before the negation and
  // given back in unsigned arithmetic: -4096 becomes 4095, then 4096.
  std::string digits = std::to_string(number < 0 ? -(number + 1) + 1ULL : static_cast<unsigned long long>(number));
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in "4096" that is at
    // index 1, giving "4,096". The test for i > 0 keeps a six-digit number from starting with a
    // comma.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return number < 0 ? "-" + grouped : grouped;
}

// Rebuilds a progress record from the two stored figures and leaves the arithmetic to its
// percent(); the cache is 0 because a Prefill keeps no such figure. Other statuses give 0.
std::int64_t RunStatus::prefillPercent() const {
  const auto* prefill = std::get_if<Prefill>(&value);
  if (!prefill) return 0;
  return EngineKit::PromptProgress{.total = prefill->total, .cache = 0, .processed = prefill->done, .timeMs = {}}
      .percent();
}

bool RunStatus::showsProgressBar() const {
  const auto* prefill = std::get_if<Prefill>(&value);
  return prefill && prefill->total >= 1;
}

// The number format is used for the prefill counts alone. It must hold a function there, since
// calling an empty std::function throws.
std::string RunStatus::text(const NumberFormat& grouped) const {
  return std::visit(Overloaded{
                        [](const Loading& s) {
                          // The elapsed and the usual time are added independently: with 12 and 20
                          // seconds the label ends in " · 12 s (usually about 20 s)", and either
                          // part may be absent.
                          std::string text = "Loading " + s.model;
                          if (s.seconds) text += " \u00B7 " + std::to_string(*s.seconds) + " s";
                          if (s.usual) text += " (usually about " + std::to_string(*s.usual) + " s)";
                          return text;
                        },
                        [&](const Prefill& s) {
                          return "Prefill " + grouped(s.done) + " / " + grouped(s.total) + " \u00B7 " +
                                 std::to_string(prefillPercent()) + "%";
                        },
                        [](const Generating& s) {
                          return s.tokensPerSecond ? printedFigure("Writing \u00B7 %.1f tok/s", *s.tokensPerSecond)
                                                   : std::string("Writing");
                        },
                        [](const Tool& s) { return s.text; },
                        [](const Working& s) { return s.text; },
                    },
                    value);
}

std::string_view RunStatus::symbol() const {
  // The cases are positions in the variant: 0 Loading, 1 Prefill, 2 Generating, 3 Tool. Working
  // takes the default, so a new or moved alternative needs this switch adjusted.
  switch (value.index()) {
    case 0: return "externaldrive";
    case 1: return "text.page";
    case 2: return "text.cursor";
    case 3: return "wrench.and.screwdriver";
    default: return "ellipsis";
  }
}

RunStatus runStatus(const AppState& state, const AgentController* agent) {
  if (const auto& status = state.status.status(); status) {
    // A status item of another kind does not end the search; the turn's own progress is then used.
    if (const auto* loading = std::get_if<StatusItem::Loading>(&status->value)) {
      std::optional<std::int64_t> seconds;
      // In other phases the seconds stay empty and the label leaves them out. The cast cuts
      // fractions off, so 12.9 s shows as 12.
      if (loading->phase.kind == EngineKit::LoadPhase::Kind::loading)
        seconds = std::chrono::duration_cast<std::chrono::seconds>(loading->phase.elapsed).count();
      return {RunStatus::Loading{loading->name, seconds, state.models.loadEstimateSeconds()}};
    }
  }
  if (agent) {
    if (auto tool = toolStep(*agent)) return *tool;
    // A path with a trailing slash has an empty filename, so the name is taken from its parent
    // path: "/work/app/" gives "app".
    const auto folder = agent->root.url().filename().empty() ? agent->root.url().parent_path().filename()
                                                             : agent->root.url().filename();
    return progressStatus(
        {agent->promptProgress(), agent->streamingText(), agent->streamingReasoning(), agent->liveTokensPerSecond()},
        "Working in " + folder.string() + "\u2026");
  }
  return progressStatus({state.turn.promptProgress(), state.turn.streamingText(), state.turn.streamingReasoning(),
                         state.turn.liveTokensPerSecond()},
                        "Thinking\u2026");
}

std::string memoryUsageText(std::uint64_t used, std::uint64_t total) {
  auto usedText = OrvaneCore::ByteSize::formatBinary(used);
  const auto totalText = OrvaneCore::ByteSize::formatWholeGigabytes(total);
  // The first unit is dropped only when both texts end in " GB"; a figure in another unit keeps
  // its own. The suffix test also guarantees the three characters that resize removes.
  if (endsWithGB(usedText) && endsWithGB(totalText)) usedText.resize(usedText.size() - 3);
  return usedText + " / " + totalText;
}

}  // namespace Orvane

std::size_t std::hash<Orvane::RunStatus>::operator()(const Orvane::RunStatus& status) const {
  using OrvaneCore::hashFields;
  using S = Orvane::RunStatus;
  // The index keeps Tool and Working apart, which would otherwise hash alike for the same text.
  std::size_t seed = status.value.index();
  OrvaneCore::hashCombine(seed,
                          std::visit(Orvane::Overloaded{
                                         [](const S::Loading& s) { return hashFields(s.model, s.seconds, s.usual); },
                                         [](const S::Prefill& s) { return hashFields(s.done, s.total); },
                                         [](const S::Generating& s) { return hashFields(s.tokensPerSecond); },
                                         [](const S::Tool& s) { return hashFields(s.text); },
                                         [](const S::Working& s) { return hashFields(s.text); },
                                     },
                                     status.value));
  // Equal statuses must hash alike, so a field left out of == must stay out of the hash as well.
  return seed;
}
