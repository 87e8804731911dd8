/*
 * Checks how a table of architecture names per engine becomes a support status, and how that
 * status, the memory tier and the allowed engines decide which variant of a catalogue model is
 * picked. The builders in the unnamed namespace make minimal models, and chosen() reduces a
 * selection to an id so that an expectation fits on one line. No test shares state with another,
 * but several change their model between expectations, so the order of lines inside a test
 * matters.
 */
#include <CatalogKit/EngineSupport.hpp>

#include <gtest/gtest.h>

using namespace CatalogKit;
using HardwareKit::MemoryTier;
using OrvaneCore::EngineID;
using S = EngineSupportStatus;

namespace {

CatalogueVariant supportVariant(std::string id, std::string engine, std::uint64_t bytes,
                                std::optional<std::string> minTier = std::nullopt,
                                std::vector<std::string> preferred = {}) {
  CatalogueVariant v;
  v.id = std::move(id);
  v.engine = std::move(engine);
  v.hfRepo = "o/r";
  v.weightsBytes = bytes;
  v.minTier = std::move(minTier);
  v.preferredForTiers = std::move(preferred);
  return v;
}

// Passing std::nullopt leaves one engine's name unset while the architecture itself stays present.
// A test that wants no architecture at all has to reset it afterwards.
CatalogueModel supportModel(std::vector<CatalogueVariant> variants, std::optional<std::string> gguf = "llama",
                            std::optional<std::string> mlx = "llama") {
  CatalogueModel m;
  m.id = "m";
  m.name = "M";
  m.architecture = Architecture{};
  m.architecture->ggufArch = std::move(gguf);
  m.architecture->mlxModelType = std::move(mlx);
  m.variants = std::move(variants);
  return m;
}

// The text "none" stands for an empty selection, so no test variant may use it as an id.
std::string chosen(const CatalogueModel& m, MemoryTier tier, const std::set<EngineID>& engines,
                   const std::optional<EngineSupport>& support = std::nullopt) {
  auto v = VariantSelector::select(m, tier, engines, support);
  return v ? v->id : "none";
}

}  // namespace

TEST(EngineSupport, BuiltInTable) {
  const auto& t = EngineSupport::builtIn();
  // Exact counts: adding or removing a built-in name means changing these numbers too.
  EXPECT_EQ(t.architectures.at(EngineID::llamaCpp).size(), 174u);
  EXPECT_EQ(t.architectures.at(EngineID::mlx).size(), 81u);
  for (const char* name : {"lfm2-vl", "lfm2_vl", "xlm-roberta", "qwen2_5_vl", "nomic_bert"})
    EXPECT_EQ(t.status(EngineID::mlx, name), S::supported) << name;
  for (const char* name : {"command-r", "gpt-oss", "zonos3", "afmoe", "qwen3vlmoe"})
    EXPECT_EQ(t.status(EngineID::llamaCpp, name), S::supported) << name;
  // Names are compared with their case. MLX has an entry in the table, so a name missing from it
  // gives needsEngineUpdate and not unknown.
  EXPECT_EQ(t.status(EngineID::mlx, "LLAMA"), S::needsEngineUpdate);
  // Compares addresses: both calls must return the same object.
  EXPECT_EQ(&EngineSupport::builtIn(), &t);
}

TEST(EngineSupport, StatusRules) {
  const EngineSupport empty;
  // An engine with an empty name set is not the same as an engine without an entry: "llama" gives
  // needsEngineUpdate here but unknown with the empty table above.
  const EngineSupport emptyMLX{{{EngineID::mlx, {}}}};
  const EngineSupport llamaOnly{{{EngineID::llamaCpp, {"llama"}}}};
  struct Case {
    // Refers to the tables above, so they must outlive the cases.
    const EngineSupport& table;
    EngineID engine;
    std::optional<std::string_view> name;
    S status;
  };
  const Case cases[] = {
      {llamaOnly, EngineID::llamaCpp, "llama", S::supported},
      {llamaOnly, EngineID::llamaCpp, "qwen2", S::needsEngineUpdate},
      {llamaOnly, EngineID::llamaCpp, std::nullopt, S::unknown},
      {llamaOnly, EngineID::llamaCpp, "", S::unknown},
      {llamaOnly, EngineID::mlx, "llama", S::unknown},
      {emptyMLX, EngineID::mlx, "llama", S::needsEngineUpdate},
      {empty, EngineID::llamaCpp, "llama", S::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(c.table.status(c.engine, c.name), c.status) << c.name.value_or("(none)");

  // Through a catalogue variant: no gguf_arch is unknown, never an update.
  auto m = supportModel({supportVariant("g", "llama.cpp", 1), supportVariant("x", "MLX", 1)}, std::nullopt, "llama");
  EXPECT_EQ(llamaOnly.status(m, m.variants[0]), S::unknown);
  // The name is present this time, but llamaOnly has no MLX entry to judge it by.
  EXPECT_EQ(llamaOnly.status(m, m.variants[1]), S::unknown);
  m.architecture.reset();
  EXPECT_EQ(EngineSupport::builtIn().status(m, m.variants[0]), S::unknown);

  auto replaced = llamaOnly.replacing(EngineID::mlx, {"qwen3"});
  EXPECT_EQ(replaced.status(EngineID::mlx, "qwen3"), S::supported);
  // Replacing with an empty set keeps the engine's entry, so the answer turns into
  // needsEngineUpdate and not unknown.
  EXPECT_EQ(replaced.replacing(EngineID::llamaCpp, {}).status(EngineID::llamaCpp, "llama"), S::needsEngineUpdate);
  EXPECT_NE(std::hash<EngineSupport>{}(replaced), std::hash<EngineSupport>{}(llamaOnly));
}

TEST(VariantSelector, Choices) {
  const auto all = VariantSelector::allEngines();
  // 4 GB from the 8 tier, 9 GB from 16, 12 GB without a tier, 20 GB from the "12" tier that does not exist.
  auto m = supportModel({supportVariant("a4", "llama.cpp", 4), supportVariant("b9", "llama.cpp", 9, "16"),
                         supportVariant("c12", "llama.cpp", 12), supportVariant("d20", "llama.cpp", 20, "12"),
                         supportVariant("e4", "llama.cpp", 4, "8")});
  // Gives a4 the same size and tier as e4, so only their position can separate them.
  m.variants[0].minTier = "8";
  // The largest variant with a recognised tier of at most 16 wins. c12 and d20 are larger, but
  // have no usable tier.
  EXPECT_EQ(chosen(m, MemoryTier::gb16, all), "b9");
  EXPECT_EQ(chosen(m, MemoryTier::gb128, all), "b9");
  EXPECT_EQ(chosen(m, MemoryTier::gb8, all), "a4");  // earlier of two equal sizes
  // Preferred beats larger and smaller, whatever its own tier says.
  m.variants[3].preferredForTiers = {"16"};
  EXPECT_EQ(chosen(m, MemoryTier::gb16, all), "d20");
  m.variants[0].preferredForTiers = {"16"};
  EXPECT_EQ(chosen(m, MemoryTier::gb16, all), "a4");  // the first preferred in order

  // Nothing fitting: the smallest, earlier on ties.
  auto big = supportModel({supportVariant("x9", "mlx", 9, "64"), supportVariant("y3", "llama.cpp", 3),
                           supportVariant("z3", "mlx", 3, "32")});
  // x9 and z3 ask for more than 16 and y3 has no tier, so none fits. y3 and z3 tie at 3 and y3
  // comes first.
  EXPECT_EQ(chosen(big, MemoryTier::gb16, all), "y3");
  // The engine filter also applies to the fallback: y3 is out, and z3 is smaller than x9.
  EXPECT_EQ(chosen(big, MemoryTier::gb16, {EngineID::mlx}), "z3");
  // Engine names are matched with their case, so "MLX" belongs to no engine, even when all are
  // allowed.
  EXPECT_EQ(chosen(supportModel({supportVariant("u", "MLX", 1)}), MemoryTier::gb16, all), "none");
  EXPECT_EQ(chosen(supportModel({supportVariant("u", "mlx", 1)}), MemoryTier::gb16, {EngineID::llamaCpp}), "none");

  // The top tier is spelled with its plus sign; the bare number is not a tier.
  EXPECT_EQ(VariantSelector::tier("128+"), MemoryTier::gb128);
  EXPECT_EQ(VariantSelector::tier("128"), std::nullopt);
  EXPECT_EQ(VariantSelector::tier("12"), std::nullopt);
}

TEST(VariantSelector, SupportNarrowing) {
  // The MLX variant is larger and fits, but the installed MLX engine cannot load the model.
  auto m =
      supportModel({supportVariant("g", "llama.cpp", 4, "8"), supportVariant("x", "mlx", 9, "8")}, "llama", "newarch");
  const auto all = VariantSelector::allEngines();
  // Without a table there is no narrowing, so the larger size, 9 over 4, decides.
  EXPECT_EQ(chosen(m, MemoryTier::gb16, all), "x");
  EXPECT_EQ(chosen(m, MemoryTier::gb16, all, EngineSupport::builtIn()), "g");
  // Unknown stays in: no table entry for MLX.
  EXPECT_EQ(chosen(m, MemoryTier::gb16, all, EngineSupport{{{EngineID::llamaCpp, {"llama"}}}}), "x");
  // When narrowing would leave nothing, it is undone.
  EXPECT_EQ(chosen(m, MemoryTier::gb16, all, EngineSupport{{{EngineID::llamaCpp, {}}, {EngineID::mlx, {}}}}), "x");
}

TEST(EngineSupport, StatusOfARepository) {
  auto repo = HFRepoDetail::fromJSON(OrvaneCore::JSON::parse(
      R"({"id": "o/r", "gguf": {"architecture": "qwen3"}, "config": {"model_type": "brandnew"}})"));
  const auto& t = EngineSupport::builtIn();
  // Each engine reads its own field: llama.cpp the GGUF architecture "qwen3", MLX the config's
  // model_type "brandnew". One repository can therefore be supported by one engine and not by the
  // other.
  EXPECT_EQ(t.status(repo, EngineID::llamaCpp), S::supported);
  EXPECT_EQ(t.status(repo, EngineID::mlx), S::needsEngineUpdate);
  EXPECT_EQ(t.status(HFRepoDetail{"o/r"}, EngineID::mlx), S::unknown);
}
