/*
 * Turns a usage event into its fixed name and its parameter map. Both come from a visitor over the
 * event's variant: one picks the name, the other builds the map. On the way, versions and
 * closed-set words pass through the sanitizer, sizes, rates and durations through the bucket
 * functions, and enum values through their word tables. The download events share one builder for
 * their common keys and the load events another, and the complete and fail events then add their
 * own keys.
 */
#include "TelemetryKit/TelemetryEvent.hpp"

#include <algorithm>

#include "TelemetryKit/Buckets.hpp"

namespace TelemetryKit {

namespace S = TelemetrySanitizer;

std::string TelemetryValue::text() const {
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* i = std::get_if<std::int64_t>(&value)) return std::to_string(*i);
  // With neither a string nor an integer held, the value must be a bool; std::get would throw on
  // anything else.
  return std::get<bool>(value) ? "true" : "false";
}

// Every engine other than mlx falls into the second word, so a newly added engine would be
// reported as "llama.cpp" until it gets a branch here.
std::string engineWord(EngineID engine) { return engine == EngineID::mlx ? "mlx" : "llama.cpp"; }

namespace {

// The word comes from the enum's RawValues specialisation, so an enum used in a parameter needs
// such a table.
template <class E>
std::string word(E e) {
  return std::string(OrvaneCore::rawValue(e));
}

// Lifts a negative count to zero and leaves the rest alone: -3 gives 0, 12 gives 12. The explicit
// type is needed because std::max cannot deduce one type from a 64-bit integer and an int literal.
std::int64_t count(std::int64_t n) { return std::max<std::int64_t>(n, 0); }

// The three download structs have no common base; the template relies on each having fields called
// model, variant, engine and sizeBytes. The exact byte count goes no further than the bucket
// function.
template <class D>
TelemetryParameters downloadParameters(const D& d) {
  return {{"model_id", d.model.telemetryValue()},
          {"variant_id", d.variant.telemetryValue()},
          {"engine", engineWord(d.engine)},
          {"size_gb_bucket", Buckets::sizeGB(d.sizeBytes)}};
}

// There is no catch-all overload, so an event type added to the variant does not compile until it
// has a name here. The same holds for the Parameters visitor below.
struct Names {
  std::string operator()(const TelemetryEvent::AppOpen&) const { return "app_open"; }
  std::string operator()(const TelemetryEvent::OnboardingComplete&) const { return "onboarding_complete"; }
  std::string operator()(const TelemetryEvent::HardwareSnapshot&) const { return "hardware_snapshot"; }
  std::string operator()(const TelemetryEvent::ModelDownloadStart&) const { return "model_download_start"; }
  std::string operator()(const TelemetryEvent::ModelDownloadComplete&) const { return "model_download_complete"; }
  std::string operator()(const TelemetryEvent::ModelDownloadFail&) const { return "model_download_fail"; }
  std::string operator()(const TelemetryEvent::ModelLoadStart&) const { return "model_load_start"; }
  std::string operator()(const TelemetryEvent::ModelLoadComplete&) const { return "model_load_complete"; }
  std::string operator()(const TelemetryEvent::ModelLoadFail&) const { return "model_load_fail"; }
  std::string operator()(const TelemetryEvent::ChatTurn&) const { return "chat_turn"; }
  std::string operator()(const TelemetryEvent::EngineCrash&) const { return "engine_crash"; }
  std::string operator()(const TelemetryEvent::EngineUpdate&) const { return "engine_update"; }
  std::string operator()(const TelemetryEvent::FeatureUsed&) const { return "feature_used"; }
  std::string operator()(const TelemetryEvent::AgentTurn&) const { return "agent_turn"; }
  std::string operator()(const TelemetryEvent::DeeplinkOpen&) const { return "deeplink_open"; }
  std::string operator()(const TelemetryEvent::AppUpdatePrompt&) const { return "app_update_prompt"; }
};

struct Parameters {
  using P = TelemetryParameters;
  P operator()(const TelemetryEvent::AppOpen& e) const {
    return {{"app_version", S::version(e.appVersion)}, {"mode", word(e.mode)}, {"os_version", S::version(e.osVersion)}};
  }
  P operator()(const TelemetryEvent::OnboardingComplete& e) const {
    // A use case outside the closed set becomes "other" and a blank one "none". Tier and chip
    // follow the same pattern, but are tested against a shape instead of a list.
    return {{"mode", word(e.mode)},
            {"use_case", S::oneOf(e.useCase, S::useCases())},
            {"tier", S::shortNumber(e.tier)},
            {"chip_family", S::chip(e.chipFamily)}};
  }
  P operator()(const TelemetryEvent::HardwareSnapshot& e) const {
    return {{"chip", S::chip(e.chip)},
            {"ram_gb", e.ramGB},
            {"gpu_cores", e.gpuCores},
            {"free_disk_gb_bucket", Buckets::freeDiskGB(e.freeDiskBytes)}};
  }
  P operator()(const TelemetryEvent::ModelDownloadStart& e) const { return downloadParameters(e); }
  P operator()(const TelemetryEvent::ModelDownloadComplete& e) const {
    P p = downloadParameters(e);
    // emplace leaves an existing key untouched, so a key added after the shared builder must
    // differ from the builder's own, or its value is silently lost.
    p.emplace("duration_s", Buckets::durationSeconds(e.durationSeconds));
    return p;
  }
  P operator()(const TelemetryEvent::ModelDownloadFail& e) const {
    P p = downloadParameters(e);
    p.emplace("duration_s", Buckets::durationSeconds(e.durationSeconds));
    p.emplace("error_class", word(e.error));
    return p;
  }
  P operator()(const TelemetryEvent::ModelLoadStart& e) const { return e.load.parameters(); }
  P operator()(const TelemetryEvent::ModelLoadComplete& e) const {
    // Works as for downloads: the shared load facts come first, then the keys that exist once the
    // load has ended.
    P p = e.load.parameters();
    p.emplace("duration_ms", Buckets::durationMilliseconds(e.durationMilliseconds));
    return p;
  }
  P operator()(const TelemetryEvent::ModelLoadFail& e) const {
    P p = e.load.parameters();
    p.emplace("duration_ms", Buckets::durationMilliseconds(e.durationMilliseconds));
    p.emplace("error_class", word(e.error));
    return p;
  }
  P operator()(const TelemetryEvent::ChatTurn& e) const {
    // Speed and prompt length leave as bucket labels, while the tool count is sent as a number
    // with negatives raised to zero.
    return {{"engine", engineWord(e.engine)},
            {"variant_id", e.variant.telemetryValue()},
            {"tok_s_bucket", Buckets::tokensPerSecond(e.tokensPerSecond)},
            {"prompt_tokens_bucket", Buckets::promptTokens(e.promptTokens)},
            {"has_image", e.hasImage},
            {"has_document", e.hasDocument},
            {"tools_used", count(e.toolsUsed)}};
  }
  P operator()(const TelemetryEvent::EngineCrash& e) const {
    // The exit code is widened to the 64-bit integer that TelemetryValue holds. It keeps its sign,
    // unlike the counts, since a negative code is meaningful.
    return {{"engine", engineWord(e.engine)},
            {"engine_version", S::version(e.engineVersion)},
            {"exit_code", static_cast<std::int64_t>(e.exitCode)},
            {"error_class", word(e.error)}};
  }
  P operator()(const TelemetryEvent::EngineUpdate& e) const {
    return {{"engine", engineWord(e.engine)},
            {"from", S::version(e.from)},
            {"to", S::version(e.to)},
            {"success", e.success}};
  }
  P operator()(const TelemetryEvent::FeatureUsed& e) const { return {{"feature", word(e.feature)}}; }
  P operator()(const TelemetryEvent::AgentTurn& e) const {
    // The mode is free text in the payload, so it is checked against the closed set: "ask" passes,
    // an unlisted word becomes "other".
    return {{"permission_mode", S::oneOf(e.permissionMode, S::permissionModes())},
            {"tool_calls", count(e.toolCalls)},
            {"approvals", count(e.approvals)},
            {"denials", count(e.denials)},
            {"rewinds", count(e.rewinds)}};
  }
  P operator()(const TelemetryEvent::DeeplinkOpen& e) const {
    P p{{"kind", word(e.kind)}};
    // Without a model the key is left out altogether, not sent as "none", so a reader of the event
    // must allow for its absence.
    if (e.model) p.emplace("model_id", e.model->telemetryValue());
    return p;
  }
  P operator()(const TelemetryEvent::AppUpdatePrompt& e) const {
    return {{"from", S::version(e.from)}, {"to", S::version(e.to)}, {"action", word(e.action)}};
  }
};

}  // namespace

// The common part of all three load events. The quantisation text shows the closed-set rule:
// "q8_0" passes, "q5_1" becomes "other", and an empty string becomes "none".
TelemetryParameters ModelLoadInfo::parameters() const {
  return {{"variant_id", variant.telemetryValue()},
          {"engine", engineWord(engine)},
          {"engine_version", S::version(engineVersion)},
          {"ctx", Buckets::contextLength(context)},
          {"kv_quant", S::oneOf(kvQuant, S::kvQuantValues())},
          {"fit_label", S::oneOf(fitLabel, S::fitLabels())}};
}

std::string TelemetryEvent::name() const { return std::visit(Names{}, value); }

// The map is built anew on each call, so a caller that needs it more than once should keep the
// result.
TelemetryParameters TelemetryEvent::parameters() const { return std::visit(Parameters{}, value); }

}  // namespace TelemetryKit
