/*
 * Tests how a decoded catalogue becomes the ranked list of models that can be sorted, filtered and
 * searched. A test writes a small catalogue as JSON, has CatalogueRanker::entries build entries
 * for one Mac and a set of installed engines, and then checks order, filters or the quick-start
 * pick, largely by id. The picks sit under the "16" tier, which is why the 16 GB Mac below gets
 * them. Name order depends on the locale, so that is fixed during static initialisation, before a
 * test can compare names.
 */
#include <CatalogKit/CatalogueEntry.hpp>
#include <OrvaneCore/text/LocalizedText.hpp>

#include <cstdlib>

#include <gtest/gtest.h>

using namespace CatalogKit;
using HardwareKit::HardwareSnapshot;
using OrvaneCore::EngineID;

namespace {

// Name order and search follow the locale; these tests fix it before the
// collator is first made.
const bool localeFixed = (::setenv("LC_ALL", "en_US.UTF-8", 1), true);

// Repository and file path are the same for each variant, so tests tell variants apart by id,
// engine and size. The extra text is pasted in after the files array and has to start with a
// comma.
std::string variantJSON(const std::string& id, const std::string& engine, std::uint64_t bytes,
                        const std::string& extra = "") {
  return R"({"id": ")" + id + R"(", "engine": ")" + engine +
         R"(", "hf_repo": "o/r", "files": [{"path": "f", "size_bytes": )" + std::to_string(bytes) + "}]" + extra + "}";
}

// The id doubles as the name, so sorting by name can be read off the ids. Members go in as raw
// JSON straight after the name and need their own leading comma.
std::string modelJSON(const std::string& id, const std::string& members, const std::string& variants) {
  return R"({"id": ")" + id + R"(", "name": ")" + id + R"(")" + members + R"(, "variants": [)" + variants + "]}";
}

// Decoding does not require a picked id to exist: tests below fill unused picks with "x" and "y".
// The default leaves the document without picks.
Catalogue catalogue(const std::string& models, const std::string& picks = "{}") {
  return Catalogue::decode(
      R"({"schema_version": 1, "generated_at": "2025-06-01T12:00:00Z", "min_app_version": "1.0.0",
          "memory_tiers": ["16"], "beginner_picks": )" +
      picks + R"(, "models": [)" + models + "]}");
}

const HardwareSnapshot mac16 = HardwareSnapshot::reference(16, HardwareKit::ChipFamily{1, {}}, 8);
const std::set<EngineID> both{EngineID::llamaCpp, EngineID::mlx};

std::vector<std::string> ids(const std::vector<CatalogueEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id());
  return out;
}

using Ids = std::vector<std::string>;

}  // namespace

TEST(CatalogueEntries, Building) {
  // Three models cover the engine cases: "odd" has just an unknown engine, "mixed" has an unknown
  // one beside llama.cpp, and "duo" offers both known engines but has an MLX model type that the
  // built-in table does not list.
  auto c = catalogue(
      modelJSON("odd", "", variantJSON("o1", "other", 1)) + "," +
          modelJSON("mixed", "", variantJSON("m1", "other", 1) + "," + variantJSON("m2", "llama.cpp", 1'000'000'000)) +
          "," +
          modelJSON(
              "duo", R"(, "architecture": {"layers": 24, "kv_heads": 2, "head_dim": 64,
                                             "gguf_arch": "qwen2", "mlx_model_type": "newtype"})",
              variantJSON("d-gguf", "llama.cpp", 1'000'000'000) + "," + variantJSON("d-mlx", "mlx", 2'000'000'000)),
      R"({"16": {"chat": "duo", "coding": "mixed", "both": "duo"}})");
  auto entries = CatalogueRanker::entries(c, mac16, both, EngineSupport::builtIn());
  EXPECT_EQ(ids(entries), (Ids{"duo", "mixed"}));  // picked first; "odd" has no known engine
  const auto& duo = entries[0];
  // The "coding" pick went to "mixed", so "duo" holds the other two, in the order chat, both.
  EXPECT_EQ(duo.pickedFor, (std::vector<UseCase>{UseCase::chat, UseCase::both}));
  ASSERT_TRUE(duo.variant);
  EXPECT_EQ(duo.variant->id, "d-gguf");  // the MLX engine cannot load "newtype": narrowed away
  EXPECT_EQ(duo.support, EngineSupportStatus::supported);
  ASSERT_TRUE(duo.fit);
  // Narrowing affects the entry's main choice only. The MLX choice stays in byEngine, marked as
  // needing an engine update, so that switching can still reach it.
  EXPECT_EQ(duo.byEngine.size(), 2u);
  EXPECT_EQ(duo.byEngine.at(EngineID::mlx).variant.id, "d-mlx");
  EXPECT_EQ(duo.byEngine.at(EngineID::mlx).support, EngineSupportStatus::needsEngineUpdate);
  // The engine's share of memory shows that this fit was computed for MLX and not copied from the
  // llama.cpp choice.
  EXPECT_EQ(duo.byEngine.at(EngineID::mlx).fit.result.breakdown.engineBytes, 650'000'000u);

  // Switching: the current engine is unchanged; another engine takes its
  // choice and keeps the picks; an engine without a choice gives nothing.
  EXPECT_EQ(duo.switched(EngineID::llamaCpp), duo);
  auto onMLX = duo.switched(EngineID::mlx);
  ASSERT_TRUE(onMLX);
  EXPECT_EQ(onMLX->variant->id, "d-mlx");
  EXPECT_EQ(onMLX->support, EngineSupportStatus::needsEngineUpdate);
  EXPECT_EQ(onMLX->pickedFor, duo.pickedFor);
  // The second entry is "mixed", whose known variant is for llama.cpp alone.
  EXPECT_EQ(entries[1].switched(EngineID::mlx), std::nullopt);

  // Without a table every support is unknown.
  EXPECT_EQ(CatalogueRanker::entries(c, mac16, both, std::nullopt)[0].support, EngineSupportStatus::unknown);

  // No engine installed: variant-less entries that keep their picks and pass no filter.
  auto none = CatalogueRanker::entries(c, mac16, {}, EngineSupport::builtIn());
  // "odd" stays out even here. An engine that is known but not installed keeps a model in the
  // list, while an unknown engine removes it.
  ASSERT_EQ(none.size(), 2u);
  for (const auto& e : none) {
    EXPECT_FALSE(e.variant || e.fit);
    EXPECT_EQ(e.support, EngineSupportStatus::unknown);
    EXPECT_TRUE(e.byEngine.empty());
  }
  // "duo" still leads and keeps both picks, so ranking by pick does not depend on having a
  // variant.
  EXPECT_EQ(none[0].pickedFor.size(), 2u);
  EXPECT_TRUE(CatalogueRanker::filtered(none, CatalogueFilter{}, false).empty());

  // A tier without picks: nothing is picked.
  auto big = CatalogueRanker::entries(c, HardwareSnapshot::reference(64, {}, {}), both, std::nullopt);
  for (const auto& e : big) EXPECT_TRUE(e.pickedFor.empty());
}

TEST(CatalogueEntries, SuggestedOrder) {
  // Equal sizes on the same engine keep the fit from deciding the order, which leaves picks,
  // recommendation, downloads and names.
  auto v = [](const std::string& id) { return variantJSON(id, "llama.cpp", 1'000'000'000); };
  auto c = catalogue(modelJSON("plain", R"(, "hf_downloads_30d": 900)", v("a")) + "," +
                         modelJSON("Model 10", R"(, "recommended": true, "hf_downloads_30d": 50)", v("b")) + "," +
                         modelJSON("model 9", R"(, "recommended": true, "hf_downloads_30d": 50)", v("c")) + "," +
                         modelJSON("rec", R"(, "recommended": true, "hf_downloads_30d": 500)", v("d")) + "," +
                         modelJSON("picked", R"(, "hf_downloads_30d": 1)", v("e")) + "," +
                         modelJSON("tie1", "", v("f")) + "," + modelJSON("tie1", "", v("g")),
                     R"({"16": {"chat": "x", "coding": "picked", "both": "y"}})");
  auto entries = CatalogueRanker::entries(c, mac16, both, std::nullopt);
  // The pick leads with a single download. Recommended models follow by downloads: 500, then the
  // two with 50, ordered by name. "plain" comes after them despite its 900 downloads, because it
  // is not recommended. The two without a download figure end the list.
  EXPECT_EQ(ids(entries), (Ids{"picked", "rec", "model 9", "Model 10", "plain", "tie1", "tie1"}));
  EXPECT_EQ(entries[5].variant->id, "f");  // complete ties keep the catalogue's order
  // Digits compare by value, so 9 precedes 10. A plain character comparison would put "10" first,
  // because '1' sorts before '9'.
  EXPECT_LT(OrvaneCore::LocalizedText::compare("nine 9", "nine 10"), 0);
  EXPECT_EQ(OrvaneCore::LocalizedText::compare("ABC", "abc"), 0);
}

TEST(CatalogueEntries, UserSortOrders) {
  auto c =
      catalogue(modelJSON("big", R"(, "hf_downloads_30d": 5, "added_at": "2025-01-02")",
                          variantJSON("b", "llama.cpp", 9'000'000'000)) +
                "," +
                modelJSON("small", R"(, "hf_downloads_30d": 1, "added_at": "2025-03-01")",
                          variantJSON("s", "llama.cpp", 1'000'000'000)) +
                "," + modelJSON("same-a", R"(, "hf_downloads_30d": 7)", variantJSON("sa", "llama.cpp", 1'000'000'000)) +
                "," + modelJSON("nomlx", R"(, "hf_downloads_30d": 100)", variantJSON("m", "mlx", 1)));
  // With llama.cpp alone installed, "nomlx" stays in the list without a variant and so without a
  // size, which the size orders below have to cope with.
  auto entries = CatalogueRanker::entries(c, mac16, {EngineID::llamaCpp}, std::nullopt);
  using S = CatalogueSort;
  // The counts are 100, 7, 5 and 1. A model without a usable variant still ranks by its downloads.
  EXPECT_EQ(ids(CatalogueRanker::sorted(entries, S::mostDownloaded)), (Ids{"nomlx", "same-a", "big", "small"}));
  // The two dated models come first, March before January, and those without a date follow.
  EXPECT_EQ(ids(CatalogueRanker::sorted(entries, S::newest)), (Ids{"small", "big", "nomlx", "same-a"}));
  // "nomlx" has no size and comes last here and also under largest, so a missing size counts
  // neither as zero nor as huge. "same-a" and "small" tie at 1 GB.
  EXPECT_EQ(ids(CatalogueRanker::sorted(entries, S::smallest)), (Ids{"same-a", "small", "big", "nomlx"}));
  EXPECT_EQ(ids(CatalogueRanker::sorted(entries, S::largest)), (Ids{"big", "same-a", "small", "nomlx"}));
  EXPECT_EQ(ids(CatalogueRanker::sorted(entries, S::name)), (Ids{"big", "nomlx", "same-a", "small"}));

  // Two entries with the same name are passed in with "z" first. Getting "a" first shows that the
  // id settles the tie, not the input order.
  auto twins = entries;
  twins[0].model.name = twins[1].model.name = "Twin";
  twins[0].model.id = "z";
  twins[1].model.id = "a";
  EXPECT_EQ(ids(CatalogueRanker::sorted({twins[0], twins[1]}, S::name)), (Ids{"a", "z"}));

  EXPECT_EQ(title(S::smallest), "Smallest download");
  EXPECT_EQ(OrvaneCore::rawValue(S::mostDownloaded), "most_downloaded");
  // Raw values are the stored form, so a text written for display must not be read as one.
  EXPECT_EQ(OrvaneCore::fromRawValue<S>("Most downloaded"), std::nullopt);
}

TEST(CatalogueEntries, Filters) {
  // Each model is there for one filter rule: size for "tight" and "huge", capability for "embed",
  // a pick without a recommendation for "pickedOnly", and for "great" the searchable fields,
  // coding and a second engine.
  auto c = catalogue(
      modelJSON("great", R"(, "recommended": true, "publisher": "Acme", "tags": ["tiny"],
                             "long_description": "secret", "capabilities": {"coding": true})",
                variantJSON("g", "llama.cpp", 1'000'000'000) + "," + variantJSON("g-mlx", "mlx", 1'000'000'000)) +
          "," + modelJSON("tight", "", variantJSON("t", "llama.cpp", 9'600'000'000)) + "," +
          modelJSON("huge", "", variantJSON("h", "llama.cpp", 30'000'000'000)) + "," +
          modelJSON("embed", R"(, "recommended": true, "capabilities": {"embeddings": true})",
                    variantJSON("e", "llama.cpp", 100'000'000)) +
          "," + modelJSON("pickedOnly", "", variantJSON("p", "llama.cpp", 1'000'000'000)),
      R"({"16": {"chat": "pickedOnly", "coding": "x", "both": "y"}})");
  auto entries = CatalogueRanker::entries(c, mac16, both, std::nullopt);
  auto pass = [&](CatalogueFilter f, bool beginner) { return ids(CatalogueRanker::filtered(entries, f, beginner)); };
  // This guards the setup. The filter checks need 9.6 GB to be labelled tight on the 16 GB Mac, so
  // a change in the estimate shows up here first.
  ASSERT_EQ(std::find_if(entries.begin(), entries.end(), [](auto& e) { return e.id() == "tight"; })->fit->result.label,
            FitKit::FitLabel::tight);

  // The standard filter removes both "tight" and "huge" but leaves the embedding model in place.
  EXPECT_EQ(pass(CatalogueFilter::standard(), false), (Ids{"pickedOnly", "embed", "great"}));
  // Beginner mode removes "embed" even though it is recommended.
  EXPECT_EQ(pass(CatalogueFilter::standard(), true), (Ids{"pickedOnly", "great"}));
  // This filter lets the tight fit through, while the 30 GB model still fails.
  EXPECT_EQ(pass(CatalogueFilter{true, false, {}, std::nullopt, ""}, false),
            (Ids{"pickedOnly", "embed", "great", "tight"}));
  EXPECT_EQ(pass(CatalogueFilter{true, false, {}, std::nullopt, ""}, true), (Ids{"pickedOnly", "great"}));
  EXPECT_EQ(pass(CatalogueFilter{false, false, {OrvaneCore::ModelCapabilities::Kind::coding}, std::nullopt, ""}, false),
            (Ids{"great"}));
  // An engine filter shows each entry on that engine and drops those without a choice.
  auto mlx = CatalogueRanker::filtered(entries, CatalogueFilter{false, false, {}, EngineID::mlx, ""}, false);
  EXPECT_EQ(ids(mlx), (Ids{"great"}));
  EXPECT_EQ(mlx[0].variant->id, "g-mlx");
  // Search: trimmed, case-insensitive, over name, family, publisher, description and tags only.
  EXPECT_EQ(pass(CatalogueFilter{false, false, {}, std::nullopt, "  GREAT\t"}, false), (Ids{"great"}));
  EXPECT_EQ(pass(CatalogueFilter{false, false, {}, std::nullopt, "acme"}, false), (Ids{"great"}));
  EXPECT_EQ(pass(CatalogueFilter{false, false, {}, std::nullopt, "TINY"}, false), (Ids{"great"}));
  // "secret" occurs in the long description alone, and "g-mlx" in the next check is a variant id.
  // Neither is searched.
  EXPECT_EQ(pass(CatalogueFilter{false, false, {}, std::nullopt, "secret"}, false), Ids{});
  EXPECT_EQ(pass(CatalogueFilter{false, false, {}, std::nullopt, "g-mlx"}, false), Ids{});

  // A missing fit fails fitsMyMac.
  auto noFit = entries[0];
  // The first entry, "pickedOnly", passes the standard filter above, so the missing fit alone can
  // make it fail.
  noFit.fit.reset();
  EXPECT_FALSE(CatalogueFilter::standard().matches(noFit, false, ""));
}

TEST(CatalogueEntries, QuickStartPick) {
  // The sizes surround the 5 GB limit: "proposed" is well over it, "high" is one byte over, and
  // the others are under.
  auto c = catalogue(
      modelJSON("proposed", "", variantJSON("p", "llama.cpp", 9'000'000'000)) + "," +
      modelJSON("coder", R"(, "capabilities": {"coding": true})", variantJSON("c", "llama.cpp", 3'000'000'000)) + "," +
      modelJSON("rec", R"(, "recommended": true)", variantJSON("r", "llama.cpp", 4'000'000'000)) + "," +
      modelJSON("low", R"(, "recommended": true, "hf_downloads_30d": 99)",
                variantJSON("l", "llama.cpp", 2'000'000'000)) +
      "," +
      modelJSON("high", R"(, "recommended": true, "hf_downloads_30d": 99)",
                variantJSON("h", "llama.cpp", 5'000'000'001)) +
      "," +
      modelJSON("embed", R"(, "recommended": true, "capabilities": {"embeddings": true})",
                variantJSON("e", "llama.cpp", 3'000'000'000)));
  auto entries = CatalogueRanker::entries(c, mac16, both, std::nullopt);
  // Returns a copy of the entry. The id must be one from the catalogue above, as the search result
  // is dereferenced directly.
  auto entry = [&](const std::string& id) {
    return *std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.id() == id; });
  };
  auto pick = [&](std::optional<CatalogueEntry> current, UseCase u) {
    auto p = CatalogueRanker::quickStartPick(entries, current, u);
    return p ? p->id() : "none";
  };
  EXPECT_EQ(pick(entry("rec"), UseCase::chat), "none");  // the proposed model is small already
  // For coding, the capability outranks the recommendation: "coder" wins at 3 GB although "low" is
  // recommended and smaller.
  EXPECT_EQ(pick(entry("proposed"), UseCase::coding), "coder");
  // For chat the recommended ones lead; more speed (smaller) wins among them: "low" at exactly 2 GB.
  EXPECT_EQ(pick(entry("proposed"), UseCase::chat), "low");
  EXPECT_EQ(pick(entry("low"), UseCase::chat), "none");  // low is ≤ 5 GB itself
  // With no current model there is nothing small enough to keep, so the pick is the same as for
  // the 9 GB proposal.
  EXPECT_EQ(pick(std::nullopt, UseCase::chat), "low");

  // Exactly 5 GB qualifies, a tight fit does not.
  auto edited = entries;
  // Changing built entries leaves the rest of their computed fit alone, so the size and the label
  // can be varied separately.
  for (auto& e : edited) {
    if (e.id() == "rec") e.variant->files[0].sizeBytes = 5'000'000'000;
    if (e.id() == "low") e.fit->result.label = FitKit::FitLabel::tight;
  }
  // "low" is now tight and "high" is a byte too large, which leaves "rec" at exactly 5,000,000,000
  // bytes. "embed" is recommended and smaller, yet it is not picked, so embedding models are not
  // offered for chat.
  auto p = CatalogueRanker::quickStartPick(edited, entry("proposed"), UseCase::chat);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id(), "rec");
}
