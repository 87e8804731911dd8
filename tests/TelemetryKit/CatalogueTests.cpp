/*
 * Checks what telemetry may contain before it is sent: numbers are reduced to coarse ranges, free
 * text to known words or accepted shapes, and events to a fixed name and parameter map. The tests
 * go from the bucket functions to the sanitizer and then to whole events, where both are applied
 * together. Rejected text is replaced by a marker: "none" for blank, "other" for an unknown word,
 * "redacted" for an unfit identifier or version and "local" for an unfit catalogue reference. A
 * change to these strings changes the reported data.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <TelemetryKit/Buckets.hpp>
#include <TelemetryKit/TelemetryEvent.hpp>

using namespace TelemetryKit;
namespace S = TelemetryKit::TelemetrySanitizer;
using E = TelemetryKit::TelemetryEvent;

namespace {

// Defaults that pass unchanged through the sanitizer, so a test overrides just the field it wants
// to see altered.
ModelLoadInfo load(std::int64_t context = 8192, std::string kv = "q8_0", std::string fit = "tight") {
  return {ModelRef::catalogue("qwen3-8b"), EngineID::mlx, "0.29.1", context, kv, fit};
}

}  // namespace

// A boundary value belongs to the range it opens: 5.0 gives "5-10" and 4.99 gives "<5".
TEST(TelemetryBuckets, EveryBoundaryAndNonFiniteValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Buckets::tokensPerSecond(5.0), "5-10");
  EXPECT_EQ(Buckets::tokensPerSecond(4.99), "<5");
  EXPECT_EQ(Buckets::tokensPerSecond(80), "80+");
  EXPECT_EQ(Buckets::tokensPerSecond(-1), "<5");
  EXPECT_EQ(Buckets::tokensPerSecond(nan), "<5");
  // Infinity lands in the lowest range and not in "80+", the same as a value that is not a number.
  EXPECT_EQ(Buckets::tokensPerSecond(inf), "<5");
  EXPECT_EQ(Buckets::tokensPerSecond(-inf), "<5");
  EXPECT_EQ(Buckets::durationSeconds(nan), "<10");
  EXPECT_EQ(Buckets::promptTokens(256), "256-1k");
  EXPECT_EQ(Buckets::promptTokens(65536), "64k+");
  EXPECT_EQ(Buckets::promptTokens(0), "<256");
  // Sizes use decimal gigabytes, so one byte below 1,000,000,000 is still "<1".
  EXPECT_EQ(Buckets::sizeGB(999'999'999), "<1");
  EXPECT_EQ(Buckets::sizeGB(1'000'000'000), "1-2");
  EXPECT_EQ(Buckets::sizeGB(32'000'000'000), "32+");
  EXPECT_EQ(Buckets::freeDiskGB(20'000'000'000), "20-50");
  EXPECT_EQ(Buckets::freeDiskGB(500'000'000'000), "500+");
  EXPECT_EQ(Buckets::durationSeconds(3600), "3600+");
  EXPECT_EQ(Buckets::durationSeconds(9.9), "<10");
  EXPECT_EQ(Buckets::durationSeconds(300), "300-900");
  EXPECT_EQ(Buckets::durationMilliseconds(500), "500-1k");
  EXPECT_EQ(Buckets::durationMilliseconds(60000), "60k+");
  // The value is compared unrounded; rounding to 30000 first would move it to the next range.
  EXPECT_EQ(Buckets::durationMilliseconds(29999.9), "10k-30k");

  struct Case {
    std::int64_t in, out;
  };
  // Context lengths round down to a power of two and are held between 512 and 1048576. So 8000
  // becomes 4096, 100 rises to 512, and 2000000 falls to 1048576.
  for (auto [in, out] : {Case{8192, 8192}, Case{8000, 4096}, Case{100, 512}, Case{0, 512}, Case{-5, 512},
                         Case{2'000'000, 1'048'576}, Case{1'048'577, 1'048'576}, Case{1'048'576, 1'048'576}})
    EXPECT_EQ(Buckets::contextLength(in), out) << in;
}

TEST(TelemetrySanitizer, WordsAndShapes) {
  // Surrounding white space is trimmed before the lookup, but case counts, so "Chat" is an unknown
  // word.
  EXPECT_EQ(S::oneOf("  chat \n", S::useCases()), "chat");
  EXPECT_EQ(S::oneOf("Chat", S::useCases()), "other");
  EXPECT_EQ(S::oneOf("", S::useCases()), "none");
  EXPECT_EQ(S::oneOf("   ", S::useCases()), "none");

  // Up to four digits pass and are kept as text, so the leading zero of "0128" survives.
  for (const char* pass : {"16", "0128"}) EXPECT_EQ(S::shortNumber(pass), pass);
  for (const char* other : {"12345", "1.5", "-3", "16 GB"}) EXPECT_EQ(S::shortNumber(other), "other") << other;

  // Accepted chips have an optional "Apple ", then M with a number that does not start with 0,
  // then at most one known suffix. Case and single spaces must match exactly.
  for (const char* pass : {"M1", "Apple M3 Max", "M4 Pro", "Apple M10 Ultra"}) EXPECT_EQ(S::chip(pass), pass);
  for (const char* other : {"M0", "m3", "Apple M3 max", "M3  Max", "Apple M3 Max Chip", "Intel Core i9"})
    EXPECT_EQ(S::chip(other), "other") << other;
  EXPECT_EQ(S::chip(" "), "none");
}

// Identifiers, versions and catalogue references follow separate rules, so text refused by one may
// pass another.
TEST(TelemetrySanitizer, IdentifiersVersionsAndModelReferences) {
  EXPECT_EQ(S::identifier("llama-3.1-8b"), "llama-3.1-8b");
  std::string forty;
  while (forty.size() < 40) forty += forty.empty() ? "abcd" : "-abcd";
  // The loop grows by five from 4 to 39 and then 44, so the text is cut back to the longest
  // accepted length. Its hyphens keep the letter runs at four, which leaves length as the one
  // thing tested.
  forty.resize(40);
  ASSERT_EQ(forty.size(), 40u);
  EXPECT_EQ(S::identifier(forty), forty);
  // The 41st character alone causes the refusal.
  EXPECT_EQ(S::identifier(forty + "x"), "redacted");
  for (const char* bad : {"my model", "model#2", "Qwen-GGUF", "a.gGuF", "hf_abc", "../up", "x.json"})
    EXPECT_EQ(S::identifier(bad), "redacted") << bad;
  // An unbroken run of 24 letters passes and one of 25 does not, though both texts are well below
  // the length limit.
  EXPECT_EQ(S::identifier(std::string(24, 'a') + "-1"), std::string(24, 'a') + "-1");
  EXPECT_EQ(S::identifier(std::string(25, 'a')), "redacted");
  EXPECT_EQ(S::identifier(" \n"), "none");

  EXPECT_EQ(S::version("1.2.3"), "1.2.3");
  EXPECT_EQ(S::version("26.1"), "26.1");
  EXPECT_EQ(S::version("beta"), "redacted");
  EXPECT_EQ(S::version(""), "none");
  // A version followed by a build number is refused whole; the leading part is not cut out and
  // kept.
  EXPECT_EQ(S::version("1.2.3 (24A335)"), "redacted");

  EXPECT_EQ(ModelRef::catalogue("qwen3-8b").telemetryValue(), "qwen3-8b");
  EXPECT_EQ(ModelRef::hfBrowse().telemetryValue(), "hf_browse");
  EXPECT_EQ(ModelRef::local().telemetryValue(), "local");
  // Catalogue references allow 128 characters and have no limit on unbroken runs, unlike
  // identifier above. At 129 the value falls back to "local".
  EXPECT_EQ(ModelRef::catalogue(std::string(128, 'a')).telemetryValue(), std::string(128, 'a'));
  for (const std::string& id : {std::string("Qwen3-8b"), std::string(".."), std::string("org/model"),
                                std::string(129, 'a'), std::string("unsloth-qwen"), std::string("")})
    EXPECT_EQ(ModelRef::catalogue(id).telemetryValue(), "local") << id;
}

TEST(TelemetryEventCatalogue, NamesAndParameters) {
  E open = E::AppOpen{"2.1", TelemetryMode::power, "12.4.0"};
  EXPECT_EQ(open.name(), "app_open");
  EXPECT_EQ(open.parameters(),
            (TelemetryParameters{{"app_version", "2.1"}, {"mode", "power"}, {"os_version", "12.4.0"}}));
  EXPECT_EQ(E(E::AppOpen{"2.1", TelemetryMode::beginner, "12"}).parameters().at("mode"), "beginner");

  // A size of 5,000,000,000 bytes falls in "4-8"; the exact size does not appear among the
  // parameters.
  E start = E::ModelDownloadStart{ModelRef::hfBrowse(), ModelRef::local(), EngineID::llamaCpp, 5'000'000'000};
  EXPECT_EQ(
      start.parameters(),
      (TelemetryParameters{
          {"model_id", "hf_browse"}, {"variant_id", "local"}, {"engine", "llama.cpp"}, {"size_gb_bucket", "4-8"}}));
  // The capital letters and the slash make the reference unfit, and the event is still built, with
  // "local" in its place.
  E rejected = E::ModelDownloadStart{ModelRef::catalogue("Bad/Id"), ModelRef::local(), EngineID::mlx, 0};
  EXPECT_EQ(rejected.parameters().at("model_id"), "local");
  EXPECT_EQ(E(E::ModelDownloadComplete{ModelRef::local(), ModelRef::local(), EngineID::mlx, 0, 42}).parameters().size(),
            5u);
  // A failure carries the five parameters of a completed download plus the error class.
  E downloadFail =
      E::ModelDownloadFail{ModelRef::local(), ModelRef::local(), EngineID::mlx, 0, 42, DownloadErrorClass::diskFull};
  EXPECT_EQ(downloadFail.name(), "model_download_fail");
  EXPECT_EQ(downloadFail.parameters().size(), 6u);
  EXPECT_EQ(downloadFail.parameters().at("error_class"), "disk_full");
  EXPECT_EQ(downloadFail.parameters().at("duration_s"), "30-60");

  // A duration of 1500 ms is reported as "1k-2k". The full map is compared, so an added parameter
  // fails the test too.
  E loadFail = E::ModelLoadFail{load(), 1500, LoadErrorClass::unsupportedArch};
  EXPECT_EQ(loadFail.parameters(), (TelemetryParameters{{"variant_id", "qwen3-8b"},
                                                        {"engine", "mlx"},
                                                        {"engine_version", "0.29.1"},
                                                        {"ctx", 8192},
                                                        {"kv_quant", "q8_0"},
                                                        {"fit_label", "tight"},
                                                        {"duration_ms", "1k-2k"},
                                                        {"error_class", "unsupported_arch"}}));
  // Each field is cleaned on its own: 6000 rounds down to 4096, the unknown quantisation becomes
  // "other" and the empty label "none".
  auto odd = E(E::ModelLoadStart{load(6000, "q5_k", "")}).parameters();
  EXPECT_EQ(odd.at("ctx"), 4096);
  EXPECT_EQ(odd.at("kv_quant"), "other");
  EXPECT_EQ(odd.at("fit_label"), "none");
  EXPECT_EQ(E(E::ModelLoadComplete{load(), 10}).parameters().size(), 7u);

  // A negative tool count is raised to 0. Booleans remain booleans at this stage.
  auto turn = E(E::ChatTurn{EngineID::llamaCpp, ModelRef::local(), 33.3, 300, true, false, -3}).parameters();
  EXPECT_EQ(turn, (TelemetryParameters{{"engine", "llama.cpp"},
                                       {"variant_id", "local"},
                                       {"tok_s_bucket", "20-40"},
                                       {"prompt_tokens_bucket", "256-1k"},
                                       {"has_image", true},
                                       {"has_document", false},
                                       {"tools_used", 0}}));

  auto crash = E(E::EngineCrash{EngineID::mlx, "1.0", -11, EngineCrashClass::signal}).parameters();
  // The exit code keeps its sign, unlike the counts, because a negative one is a valid value here.
  EXPECT_EQ(crash.at("exit_code"), std::int64_t{-11});
  EXPECT_EQ(crash.at("error_class"), "signal");

  EXPECT_EQ(E(E::EngineUpdate{EngineID::llamaCpp, "none", "b4000", true}).parameters(),
            (TelemetryParameters{{"engine", "llama.cpp"}, {"from", "none"}, {"to", "b4000"}, {"success", true}}));

  EXPECT_EQ(E(E::AgentTurn{"Auto", 1, 2, 3, 4}).parameters().at("permission_mode"), "other");
  // Trimming lets the padded word through, and the negative approval count becomes 0.
  auto agent = E(E::AgentTurn{"  model_decides ", 1, -2, 3, 4}).parameters();
  EXPECT_EQ(agent.at("permission_mode"), "model_decides");
  EXPECT_EQ(agent.at("approvals"), 0);

  // An absent model leaves its key out of the map instead of adding an empty or "none" value.
  EXPECT_EQ(E(E::DeeplinkOpen{DeepLinkKind::chat, std::nullopt}).parameters(), (TelemetryParameters{{"kind", "chat"}}));
  EXPECT_EQ(E(E::DeeplinkOpen{DeepLinkKind::model, ModelRef::catalogue("qwen3-8b")}).parameters().at("model_id"),
            "qwen3-8b");
  EXPECT_EQ(E(E::FeatureUsed{TelemetryFeature::importLMStudio}).parameters(),
            (TelemetryParameters{{"feature", "import_lmstudio"}}));
  // The reported word is set separately from the enumerator's name: exportChat goes out as
  // "export".
  EXPECT_EQ(E(E::FeatureUsed{TelemetryFeature::exportChat}).parameters().at("feature"), "export");

  EXPECT_EQ(
      E(E::OnboardingComplete{TelemetryMode::beginner, "coding", "16", "Apple M2"}).parameters(),
      (TelemetryParameters{{"mode", "beginner"}, {"use_case", "coding"}, {"tier", "16"}, {"chip_family", "Apple M2"}}));
  // An unrecognised chip becomes "other", while a core count of 0 is reported as it is.
  EXPECT_EQ(
      E(E::HardwareSnapshot{"Intel", 32, 0, 60'000'000'000}).parameters(),
      (TelemetryParameters{{"chip", "other"}, {"ram_gb", 32}, {"gpu_cores", 0}, {"free_disk_gb_bucket", "50-100"}}));
  E prompt = E::AppUpdatePrompt{"1.0", "1.1", UpdatePromptAction::skip};
  EXPECT_EQ(prompt.name(), "app_update_prompt");
  EXPECT_EQ(prompt.parameters().at("action"), "skip");

  EXPECT_EQ(TelemetryValue(true).text(), "true");
  EXPECT_EQ(TelemetryValue(-4).text(), "-4");
  // The integer 1 and true must stay different values, or the map comparisons above could not tell
  // a flag from a count.
  EXPECT_NE(TelemetryValue(1), TelemetryValue(true));
  EXPECT_EQ(OrvaneCore::fromRawValue<LoadErrorClass>("bad_file"), LoadErrorClass::badFile);
  // Raw values are matched with case, and an unknown one gives an empty result, not a default
  // class.
  EXPECT_EQ(OrvaneCore::fromRawValue<LoadErrorClass>("Bad_file"), std::nullopt);
}
