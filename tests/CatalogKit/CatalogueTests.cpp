/*
 * Checks how JSON text becomes a Catalogue, how that value is written back as JSON, and what its
 * queries answer. Small helpers wrap a fragment of models in a complete document, so a test spells
 * out just the members it is about. Text then goes through Catalogue::decode, and the test either
 * inspects the value it returns or expects a DecodingError. The catalogues are local to their
 * tests, so no state passes from one test to another.
 */
#include <CatalogKit/Catalogue.hpp>

#include <functional>
#include <string>

#include <gtest/gtest.h>

using namespace CatalogKit;
using HardwareKit::MemoryTier;
using OrvaneCore::DecodingError;

namespace {

// A whole document around the given models (a JSON array's inside).
std::string document(const std::string& models, const std::string& extra = "") {
  // `extra` lands after the models array, so it has to open with a comma. It may repeat a key
  // already written here: some tests pass a second beginner_picks and expect its contents, so the
  // later of two equal keys must win over the empty object.
  return R"({"schema_version": 2, "generated_at": "2025-06-01T12:00:00Z", "min_app_version": "1.2.0",
             "memory_tiers": ["8", "16"], "beginner_picks": {}, "models": [)" +
         models + "]" + extra + "}";
}

// Suits models that are expected to decode, since a DecodingError thrown here would leave the test
// body and fail the test.
Catalogue decodeModels(const std::string& models) { return Catalogue::decode(document(models)); }

}  // namespace

TEST(CatalogueDocument, ModelWithOnlyIdAndNameTakesEveryDefault) {
  auto c = decodeModels(R"({"id": "m", "name": "M"})");
  // Ends the test here on a wrong count, before models[0] could index an empty vector.
  ASSERT_EQ(c.models.size(), 1u);
  const auto& m = c.models[0];
  EXPECT_EQ(m.shortDescription, "");
  EXPECT_FALSE(m.gated);
  EXPECT_FALSE(m.recommended);
  EXPECT_EQ(m.capabilities, OrvaneCore::ModelCapabilities{});
  // Spelled out because default capabilities are not all false: chat starts as true, which the
  // comparison above does not show.
  EXPECT_TRUE(m.capabilities.chat);
  EXPECT_EQ(m.defaultContext, 8192);
  EXPECT_TRUE(m.variants.empty());
  EXPECT_TRUE(m.tags.empty());
  EXPECT_EQ(m.hfDownloads30d, 0);
  EXPECT_TRUE(m.worksWithAgent.empty());
  // Joins seven optionals in one check, so a failure says that one of them holds a value but not
  // which.
  EXPECT_FALSE(m.draftFor || m.roles || m.sampling || m.licence || m.architecture || m.maxContext || m.paramsB);
  EXPECT_EQ(c.schemaVersion, 2);
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ(c.minAppVersion, (OrvaneCore::SemanticVersion{1, 2, 0, std::nullopt}));
  EXPECT_EQ(OrvaneCore::iso8601Text(c.generatedAt), "2025-06-01T12:00:00Z");
  EXPECT_FALSE(c.enginesRequired);
}

TEST(CatalogueDocument, DecodingTable) {
  // The document is an owned string because many rows build theirs at run time; a const char* into
  // such a temporary would dangle once the table is set up.
  struct Case {
    const char* what;
    std::string document;
    std::function<void(const Catalogue&)> check;  // empty: decoding must fail
  };
  // `members` follows the name directly, so each fragment passed in starts with a comma.
  auto model = [](const std::string& members) { return document(R"({"id": "m", "name": "M")" + members + "}"); };
  // Strict and lenient members stand side by side here. A wrong type for vision, gated or
  // max_context fails the whole document, while malformed sampling is merely dropped. A null
  // default_context counts as absent, and unknown keys are skipped.
  const Case cases[] = {
      {"empty capabilities", model(R"(, "capabilities": {})"),
       [](const Catalogue& c) { EXPECT_EQ(c.models[0].capabilities, OrvaneCore::ModelCapabilities{}); }},
      {"vision only", model(R"(, "capabilities": {"chat": false, "vision": true})"),
       [](const Catalogue& c) {
         // Starts from the defaults, where chat is true, so chat has to be cleared by hand to
         // match the document's explicit false.
         OrvaneCore::ModelCapabilities v;
         v.chat = false;
         v.vision = true;
         EXPECT_EQ(c.models[0].capabilities, v);
       }},
      {"tool calling", model(R"(, "capabilities": {"tool_calling": true})"),
       [](const Catalogue& c) {
         // Naming one capability leaves the others at their defaults, so chat stays true although
         // the object does not mention it.
         EXPECT_TRUE(c.models[0].capabilities.chat);
         EXPECT_TRUE(c.models[0].capabilities.toolCalling);
       }},
      {"capability as a number", model(R"(, "capabilities": {"vision": 1})"), nullptr},
      {"sampling as text", model(R"(, "sampling": "hot")"),
       [](const Catalogue& c) { EXPECT_FALSE(c.models[0].sampling); }},
      {"sampling with a text temperature", model(R"(, "sampling": {"thinking": {"temperature": "warm"}})"),
       [](const Catalogue& c) { EXPECT_FALSE(c.models[0].sampling); }},
      {"thinking preset only", model(R"(, "sampling": {"thinking": {"temperature": 0.6, "top_k": 20}})"),
       [](const Catalogue& c) {
         // Guards the dereferences below. ASSERT macros return from the enclosing function, here
         // just the lambda, which therefore has to return void.
         ASSERT_TRUE(c.models[0].sampling);
         EXPECT_EQ(c.models[0].sampling->thinking->temperature, 0.6);
         EXPECT_EQ(c.models[0].sampling->thinking->topK, 20);
         EXPECT_FALSE(c.models[0].sampling->nonThinking);
       }},
      {"variant defaults", model(R"(, "variants": [{"id": "v", "engine": "llama.cpp", "hf_repo": "o/r"}])"),
       [](const Catalogue& c) {
         // The row gives no format, so "gguf" comes from the default.
         EXPECT_EQ(c.models[0].variants[0].format, "gguf");
         EXPECT_TRUE(c.models[0].variants[0].files.empty());
       }},
      {"file without size",
       model(R"(, "variants": [{"id": "v", "engine": "x", "hf_repo": "o/r", "files": [{"path": "a.gguf"}]}])"),
       [](const Catalogue& c) { EXPECT_EQ(c.models[0].variants[0].files[0].sizeBytes, 0u); }},
      {"fractional generated_at",
       R"({"schema_version": 2, "generated_at": "2025-06-01T12:00:00.5Z", "min_app_version": "1.0",
           "memory_tiers": [], "beginner_picks": {}, "models": []})",
       nullptr},
      {"offset generated_at",
       R"({"schema_version": 2, "generated_at": "2025-06-01T14:00:00+02:00", "min_app_version": "1.0",
           "memory_tiers": [], "beginner_picks": {}, "models": []})",
       [](const Catalogue& c) { EXPECT_EQ(OrvaneCore::iso8601Text(c.generatedAt), "2025-06-01T12:00:00Z"); }},
      {"bare date", R"({"schema_version": 2, "generated_at": "2025-06-01", "min_app_version": "1.0",
           "memory_tiers": [], "beginner_picks": {}, "models": []})",
       nullptr},
      {"licence without name", model(R"(, "licence": {"url": "https://example.com/l"})"), nullptr},
      {"licence with a bad url", model(R"(, "licence": {"name": "MIT", "url": "not a url"})"), nullptr},
      {"licence", model(R"(, "licence": {"name": "MIT", "url": "https://example.com/l"})"),
       [](const Catalogue& c) {
         EXPECT_EQ(c.models[0].licence, (Licence{"MIT", "https://example.com/l"}));
       }},
      {"negative size",
       model(
           R"(, "variants": [{"id": "v", "engine": "mlx", "hf_repo": "o/r", "files": [{"path": "a", "size_bytes": -1}]}])"),
       nullptr},
      {"max_context as text", model(R"(, "max_context": "32768")"), nullptr},
      {"fractional max_context", model(R"(, "max_context": 4096.5)"), nullptr},
      {"gated as 1", model(R"(, "gated": 1)"), nullptr},
      {"null default", model(R"(, "default_context": null, "tags": null)"),
       [](const Catalogue& c) { EXPECT_EQ(c.models[0].defaultContext, 8192); }},
      {"swa_kv_heads",
       model(R"(, "architecture": {"layers": 4, "kv_heads": 2, "head_dim": 8, "swa_kv_heads": 5, "swa_head_dim": 16,
                 "hf_only": true})"),
       [](const Catalogue& c) {
         // The wire key swa_kv_heads converts to swaKvHeads, which differs in case from the member
         // swaKVHeads, so decoding must look for the converted spelling. The next row shows the
         // reverse: swa_k_v_heads would convert to exactly swaKVHeads, yet it must leave the
         // member empty.
         EXPECT_EQ(c.models[0].architecture->swaKVHeads, 5);
         EXPECT_EQ(c.models[0].architecture->swaHeadDim, 16);
       }},
      {"swa_k_v_heads", model(R"(, "architecture": {"layers": 4, "kv_heads": 2, "head_dim": 8, "swa_k_v_heads": 5})"),
       [](const Catalogue& c) { EXPECT_EQ(c.models[0].architecture->swaKVHeads, std::nullopt); }},
      {"architecture without head_dim", model(R"(, "architecture": {"layers": 4, "kv_heads": 2})"), nullptr},
      {"camelCase key", model(R"(, "paramsB": 7.5, "hf_downloads_30d": 12, "unknownKey": [1, {"a_b": 2}])"),
       [](const Catalogue& c) {
         // A key already in camel case has no underscore to convert and reaches the same member as
         // params_b would. The nested unknown value beside it must not disturb decoding.
         EXPECT_EQ(c.models[0].paramsB, 7.5);
         EXPECT_EQ(c.models[0].hfDownloads30d, 12);
       }},
      {"model without name", document(R"({"id": "m"})"), nullptr},
      {"bad version",
       R"({"schema_version": 2, "generated_at": "2025-06-01T12:00:00Z", "min_app_version": "one",
           "memory_tiers": [], "beginner_picks": {}, "models": []})",
       nullptr},
      {"picks and engines keep their keys",
       document("", R"(, "beginner_picks": {"128+": {"chat": "a", "coding": "b", "both": "c"}},
                     "engines_required": {"llama_cpp": ">=1"})"),
       [](const Catalogue& c) {
         // Tier names and engine names are data, not member names, so key conversion must leave
         // them alone: "llama_cpp" must not turn into "llamaCpp".
         EXPECT_EQ(c.beginnerPicks.at("128+"), (BeginnerPicks{"a", "b", "c"}));
         EXPECT_EQ(c.enginesRequired->at("llama_cpp"), ">=1");
       }},
      {"pick without both", document("", R"(, "beginner_picks": {"8": {"chat": "a", "coding": "b"}})"), nullptr},
      {"top level array", "[]", nullptr},
  };
  for (const auto& c : cases) {
    // Adds the row's name to failures raised inside the check lambdas too, which otherwise would
    // not say which row they belong to.
    SCOPED_TRACE(c.what);
    // Rows ending in nullptr hold an empty std::function, which tests false here; calling it would
    // throw std::bad_function_call.
    if (c.check) {
      c.check(Catalogue::decode(c.document));
    } else {
      // Another exception type fails the row as well, so errors from the JSON layer have to
      // surface as DecodingError.
      EXPECT_THROW(Catalogue::decode(c.document), DecodingError);
    }
  }
}

TEST(CatalogueDocument, ErrorsDescribeTheFirstFault) {
  try {
    Catalogue::decode(document(R"({"id": "m", "name": "M", "max_context": "big"})"));
    // Reached if decode did not throw. FAIL records the failure and returns from the test; it does
    // not throw, so the catch below never sees it.
    FAIL();
  } catch (const DecodingError& e) {
    // The description names the converted member maxContext, not the wire key max_context that the
    // document used.
    EXPECT_NE(e.description().find("maxContext"), std::string::npos) << e.description();
  }
  try {
    Catalogue::decode(R"({"schema_version": 2, "generated_at": "2025-06-01T12:00:00Z", "min_app_version": "x.y",
                          "memory_tiers": [], "beginner_picks": {}, "models": []})");
    FAIL();
  } catch (const DecodingError& e) {
    EXPECT_EQ(e.description(), "Invalid version x.y");
  }
}

TEST(CatalogueDocument, OversizedAndDeeplyNestedDocumentsAreRefused) {
  const std::string doc = document(R"({"id": "m", "name": "M"})");
  // The second argument is a limit in bytes, and it is inclusive: a document of exactly that size
  // passes, and one byte less of allowance refuses it.
  EXPECT_NO_THROW(Catalogue::decode(doc, doc.size()));
  EXPECT_THROW(Catalogue::decode(doc, doc.size() - 1), DecodingError);
  // The brackets balance, so this is well-formed JSON and cannot fail as a syntax error. The
  // nesting sits under the unknown key x, which shows that a value the model has no use for still
  // counts.
  const std::string deep =
      document(R"({"id": "m", "name": "M", "x": )" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_THROW(Catalogue::decode(deep), DecodingError);
}

TEST(CatalogueDocument, KeyConversion) {
  // The first part keeps its case and later parts become a capital followed by lower case, so
  // TOP_LEVEL gives TOPLevel. Underscores at either end survive, runs between parts collapse, and
  // a key made of underscores alone is returned as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"short_description", "shortDescription"},
      {"params_b", "paramsB"},
      {"hf_downloads_30d", "hfDownloads30d"},
      {"swa_kv_heads", "swaKvHeads"},
      {"paramsB", "paramsB"},
      {"_private_key_", "_privateKey_"},
      {"__", "__"},
      {"", ""},
      {"a__b", "aB"},
      {"TOP_LEVEL", "TOPLevel"},
  };
  for (auto [wire, member] : cases) EXPECT_EQ(camelCaseKey(wire), member) << wire;
}

TEST(CatalogueQueries, DraftModels) {
  // The order here differs from the expected one on purpose: d05b precedes d05a, and its name also
  // sorts first, so the tie at 0.5 can be settled neither by position nor by name.
  auto c = decodeModels(R"(
      {"id": "target", "name": "T", "draft_for": ["target"]},
      {"id": "d15", "name": "a", "params_b": 1.5, "draft_for": ["target"]},
      {"id": "dnone", "name": "b", "draft_for": ["target", "other"]},
      {"id": "d05b", "name": "c", "params_b": 0.5, "draft_for": ["target"]},
      {"id": "d05a", "name": "d", "params_b": 0.5, "draft_for": ["target"]},
      {"id": "empty", "name": "e", "params_b": 0.1, "draft_for": []},
      {"id": "absent", "name": "f", "params_b": 0.1})");
  std::vector<std::string> ids;
  for (const auto& m : c.draftModels("target")) ids.push_back(m.id);
  // Smallest params_b first, ties by id, unknown size last: 0.5, 0.5, 1.5, then dnone. The target
  // names itself but is left out, and so are the 0.1 models, which would lead the list if an empty
  // or absent draft_for counted.
  EXPECT_EQ(ids, (std::vector<std::string>{"d05a", "d05b", "d15", "dnone"}));
  // No model has the id "other", yet dnone is found, because the lookup reads draft_for lists and
  // does not need the target to exist.
  EXPECT_EQ(c.draftModels("other").size(), 1u);
  EXPECT_TRUE(c.draftModels("nobody").empty());
}

TEST(CatalogueQueries, BeginnerPicks) {
  // The beginner_picks passed as extra text repeats the key in the wrapper and replaces its empty
  // object.
  auto c = Catalogue::decode(document(R"(
      {"id": "chat", "name": "C"},
      {"id": "coder", "name": "K", "works_with_agent": ["coder-q4"]},
      {"id": "plain-coder", "name": "P"},
      {"id": "both", "name": "B"})",
                                      R"(, "beginner_picks": {
        "8": {"chat": "chat", "coding": "coder", "both": "both"},
        "16": {"chat": "chat", "coding": "plain-coder", "both": "both"},
        "24": {"chat": "missing", "coding": "missing", "both": "both"}})"));
  EXPECT_EQ(c.beginnerPick(MemoryTier::gb8, UseCase::chat)->id, "chat");
  // This pick stands because coder lists a variant in works_with_agent; the 16 tier below shows
  // the same lookup falling back to the "both" pick without one.
  EXPECT_EQ(c.beginnerPick(MemoryTier::gb8, UseCase::coding)->id, "coder");
  EXPECT_EQ(c.beginnerPick(MemoryTier::gb8, UseCase::both)->id, "both");
  EXPECT_EQ(c.beginnerPick(MemoryTier::gb16, UseCase::coding)->id, "both");  // no agent variant
  EXPECT_EQ(c.beginnerPick(MemoryTier::gb24, UseCase::coding), nullptr);     // no fallback for a missing id
  EXPECT_EQ(c.beginnerPick(MemoryTier::gb24, UseCase::chat), nullptr);
  // A tier with no picks entry yields null for each use case instead of borrowing from a smaller
  // tier.
  for (auto u : allUseCases) EXPECT_EQ(c.beginnerPick(MemoryTier::gb32, u), nullptr);
  // The ids come in the order chat, coding, both, whatever the order of the models in the
  // document.
  EXPECT_EQ(c.beginnerPicks.at("8").modelIDs(), (std::vector<std::string>{"chat", "coder", "both"}));
}

TEST(CatalogueQueries, ModelMatchingFile) {
  auto c = decodeModels(R"(
      {"id": "gguf", "name": "G", "variants": [
        {"id": "g1", "engine": "llama.cpp", "hf_repo": "Org/Model-GGUF", "files": [{"path": "sub/Model-Q4_K_M.gguf"}]}]},
      {"id": "mlx", "name": "X", "variants": [
        {"id": "x1", "engine": "mlx", "format": "mlx", "hf_repo": "mlx-community/Model-4bit", "files": [{"path": "config.json"}]}]},
      {"id": "bare", "name": "B", "variants": [{"id": "b1", "engine": "mlx", "format": "mlx", "hf_repo": "Org/Bare"}]})");
  // Turns a missing match into the text "none", so the checks below compare plain strings and
  // never dereference null.
  auto id = [&](std::string_view path, std::optional<std::string_view> repo = std::nullopt) {
    auto m = c.modelMatchingFile(path, repo);
    return m ? m->id : std::string("none");
  };
  // The file is listed as sub/Model-Q4_K_M.gguf, so just the last path component is compared, and
  // letter case is ignored.
  EXPECT_EQ(id("/models/model-q4_k_m.GGUF"), "gguf");
  // The trailing slash is dropped, and the folder name is compared with the part of hf_repo after
  // its slash.
  EXPECT_EQ(id("/models/Model-4bit/"), "mlx");
  EXPECT_EQ(id("/models/config.json"), "none");  // an MLX variant matches on its folder only
  EXPECT_EQ(id(""), "none");
  EXPECT_EQ(id("/"), "none");
  // A repository hint: a variant without files matches any path; one with
  // files that do not match is passed over, MLX folder or not.
  EXPECT_EQ(id("/anything", "org/bare"), "bare");
  EXPECT_EQ(id("/models/Model-4bit", "MLX-COMMUNITY/model-4bit"), "none");
  // With the repository known, config.json is enough to match, although the same file name without
  // a hint found nothing above.
  EXPECT_EQ(id("/x/config.json", "mlx-community/Model-4bit"), "mlx");
  // A hint that fits no repository does not end the search; the file name still decides.
  EXPECT_EQ(id("/x/Model-Q4_K_M.gguf", "someone/else"), "gguf");
}

TEST(CatalogueQueries, SizesEnginesAndLookups) {
  auto c = decodeModels(R"(
      {"id": "m", "name": "M", "roles": ["helper"], "variants": [
        {"id": "a", "engine": "llama.cpp", "hf_repo": "o/r", "files": [{"path": "x", "size_bytes": 3000000000},
          {"path": "y", "size_bytes": 1000000000}], "mmproj": {"path": "p", "size_bytes": 800000000}},
        {"id": "b", "engine": "LLAMA.CPP", "hf_repo": "o/r", "weights_bytes": 123},
        {"id": "c", "engine": " mlx", "hf_repo": "o/r"},
        {"id": "d", "engine": "mlx", "format": "MLX", "hf_repo": "o/r", "files": [
          {"path": "x", "size_bytes": 18446744073709551615}, {"path": "y", "size_bytes": 2}]}]},
      {"id": "n", "name": "N", "roles": ["Helper"]})");
  const auto& m = *c.model("m");
  // Files plus mmproj: 3.0 + 1.0 + 0.8 billion bytes. The effective weights below leave the mmproj
  // out and come to 4.0 billion.
  EXPECT_EQ(m.variants[0].totalBytes(), 4'800'000'000u);
  EXPECT_EQ(m.variants[0].effectiveWeightsBytes(), 4'000'000'000u);
  // Variant b lists no files, so its 123 can come just from weights_bytes.
  EXPECT_EQ(m.variants[1].effectiveWeightsBytes(), 123u);
  EXPECT_EQ(m.variants[3].totalBytes(), UINT64_MAX);  // saturates, never wraps to 1
  EXPECT_EQ(m.variants[3].effectiveWeightsBytes(), UINT64_MAX);
  std::vector<std::string> known;
  for (const auto& v : m.knownEngineVariants()) known.push_back(v.id);
  // Engine names must match exactly: "LLAMA.CPP" fails on case and " mlx" on its leading space.
  // Variant d stays although its format is not recognised, as the filter looks at the engine.
  EXPECT_EQ(known, (std::vector<std::string>{"a", "d"}));
  EXPECT_EQ(m.variants[0].engineID(), OrvaneCore::EngineID::llamaCpp);
  EXPECT_EQ(m.variants[1].engineID(), std::nullopt);
  EXPECT_EQ(m.variants[0].modelFormat(), OrvaneCore::ModelFormat::gguf);
  EXPECT_EQ(m.variants[3].modelFormat(), std::nullopt);
  EXPECT_TRUE(m.isHelper());
  EXPECT_FALSE(c.model("n")->isHelper());
  // "M" is the model's name, not its id, and the id lookup does not fold case either.
  EXPECT_EQ(c.model("M"), nullptr);
  auto found = c.variant("d");
  // Stops before the optional pair is dereferenced.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->first->id, "m");
  EXPECT_EQ(found->second->id, "d");
  EXPECT_EQ(c.variant("z"), std::nullopt);
  // The document asks for 1.2.0. A pre-release such as 1.2.0-beta sorts before its release and is
  // still too old, while an equal version is enough.
  EXPECT_TRUE(c.requiresNewerApp({1, 1, 9, std::nullopt}));
  EXPECT_TRUE(c.requiresNewerApp({1, 2, 0, "beta"}));
  EXPECT_FALSE(c.requiresNewerApp({1, 2, 0, std::nullopt}));

  Architecture a;
  a.ggufArch = "qwen2";
  a.mlxModelType = "qwen2_mlx";
  // The two names differ so that a mix-up between engines shows.
  EXPECT_EQ(a.archName(OrvaneCore::EngineID::mlx), "qwen2_mlx");
  EXPECT_EQ(a.archName(OrvaneCore::EngineID::llamaCpp), "qwen2");
}

TEST(CatalogueDocument, EncodingRoundTrips) {
  const std::string doc = R"({"schema_version": 1, "generated_at": "2025-06-01T12:00:00Z",
    "min_app_version": "1.2.0-beta", "memory_tiers": ["8", "128+"],
    "beginner_picks": {"128+": {"chat": "a", "coding": "a", "both": "a"}},
    "engines_required": {"llama.cpp": ">=1"},
    "models": [{"id": "a", "name": "A", "family": "f", "publisher": "p", "short_description": "s",
      "long_description": "l", "licence": {"name": "MIT", "url": "https://example.com/l"}, "gated": true,
      "recommended": true, "capabilities": {"tool_calling": true}, "params_b": 7.5,
      "architecture": {"layers": 32, "hidden": 4096, "kv_heads": 8, "head_dim": 128, "moe_active_b": 1.5,
        "sliding_window": 4096, "swa_layers": 16, "gguf_arch": "llama", "mlx_model_type": "llama",
        "moe_expert_fraction": 0.9, "kv_layers": 30, "recurrent_layers": 2, "recurrent_state_bytes": 100,
        "swa_kv_heads": 4, "swa_head_dim": 64},
      "default_context": 4096, "max_context": 32768, "tags": ["t"], "hf_downloads_30d": 9, "added_at": "2025",
      "works_with_agent": ["v"], "draft_for": ["b"], "roles": ["helper"],
      "sampling": {"thinking": {"temperature": 0.6, "top_k": 20}, "non_thinking": {"top_p": 0.8}},
      "variants": [{"id": "v", "engine": "llama.cpp", "format": "gguf", "quant": "Q4_K_M", "hf_repo": "o/r",
        "files": [{"path": "a.gguf", "size_bytes": 5, "sha256": "ab"}], "mmproj": {"path": "p.gguf", "size_bytes": 1},
        "weights_bytes": 5, "min_tier": "8", "preferred_for_tiers": ["128+"]}]},
      {"id": "b", "name": "B"}]})";
  // Many members are set away from their defaults, such as default_context 4096 instead of 8192,
  // so an encoder that lost one would fail the comparison below. The bare model b covers absent
  // members.
  auto c = Catalogue::decode(doc);
  auto text = c.encoded().dump();
  EXPECT_EQ(Catalogue::decode(text), c);
  // Equality alone would not catch a wrong key that the decoder also accepts, so the text itself
  // is searched. The patterns contain no spaces because dump() without an indent writes compact
  // JSON.
  EXPECT_NE(text.find(R"("swa_kv_heads":4)"), std::string::npos);
  EXPECT_NE(text.find(R"("hf_downloads_30d":9)"), std::string::npos);
  EXPECT_NE(text.find(R"("non_thinking":{"top_p":0.8})"), std::string::npos);
  EXPECT_EQ(text.find(R"("maxContext")"), std::string::npos);
}

TEST(CatalogueDocument, EqualModelsHashAlike) {
  auto c = decodeModels(R"({"id": "m", "name": "M", "sampling": {"thinking": {"temperature": 0.5}},
      "variants": [{"id": "v", "engine": "mlx", "hf_repo": "o/r", "files": [{"path": "a", "size_bytes": 1}]}]},
      {"id": "m", "name": "M", "sampling": {"thinking": {"temperature": 0.5}},
      "variants": [{"id": "v", "engine": "mlx", "hf_repo": "o/r", "files": [{"path": "a", "size_bytes": 2}]}]})");
  const std::hash<CatalogueModel> hash;
  // A copy lives at another address and holds its own strings and vectors, so the hash has to come
  // from contents.
  auto copy = c.models[0];
  EXPECT_EQ(hash(copy), hash(c.models[0]));
  EXPECT_NE(c.models[0], c.models[1]);
  // The two models differ just in one file's size_bytes, 1 against 2. std::hash does not promise
  // distinct values, so this relies on that nested number feeding the hash.
  EXPECT_NE(hash(c.models[0]), hash(c.models[1]));
}
