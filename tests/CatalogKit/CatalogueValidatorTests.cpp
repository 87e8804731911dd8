/*
 * Runs the catalogue validator over small documents and compares its complete output, line by
 * line, with the expected issues. A builder starts from a valid document in which tests swap the
 * models, tiers, picks or schema number; the text is decoded, validated and turned into one string
 * per issue. Because whole lists are compared, a missing, additional or reordered issue fails a
 * test. Whether the picks run well on a tier's machine is a separate check with its own entry
 * point, tested apart from the structural rules.
 */
#include <CatalogKit/CatalogueValidator.hpp>

#include <gtest/gtest.h>

using namespace CatalogKit;
using Severity = CatalogueIssue::Severity;

namespace {

// A valid document: one GGUF and one MLX variant, picks for the 8 tier.
const char* validModels = R"(
  {"id": "small", "name": "Small", "family": "f", "params_b": 0.5,
   "architecture": {"layers": 24, "kv_heads": 2, "head_dim": 64, "gguf_arch": "qwen2", "mlx_model_type": "qwen2"},
   "works_with_agent": ["small-gguf"],
   "variants": [
     {"id": "small-gguf", "engine": "llama.cpp", "hf_repo": "o/small-GGUF",
      "files": [{"path": "small-Q4_K_M.gguf", "size_bytes": 400000000}], "min_tier": "8"},
     {"id": "small-mlx", "engine": "mlx", "format": "mlx", "hf_repo": "o/small-4bit",
      "files": [{"path": "config.json", "size_bytes": 700},
                {"path": "model.safetensors", "size_bytes": 300000000, "sha256": "ab"}], "min_tier": "8"}]})";

// Arguments are raw JSON fragments pasted in unchecked: models without the surrounding brackets,
// tiers and picks with theirs. The default schema is 1, the version the validator expects.
std::string validatorDocument(
    const std::string& models = validModels, const std::string& tiers = R"(["8"])",
    const std::string& picks = R"({"8": {"chat": "small", "coding": "small", "both": "small"}})", int schema = 1) {
  return R"({"schema_version": )" + std::to_string(schema) +
         R"(, "generated_at": "2025-06-01T12:00:00Z", "min_app_version": "1.0.0", "memory_tiers": )" + tiers +
         R"(, "beginner_picks": )" + picks + R"(, "models": [)" + models + "]}";
}

// Descriptions carry the severity as a prefix, so comparing them checks severity, subject and
// wording together.
std::vector<std::string> described(const std::vector<CatalogueIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues) out.push_back(i.description());
  return out;
}

// The text must decode first; a DecodingError here would fail the test before validation starts.
// Faulty documents in this file are therefore well-formed and break rules just between or within
// decoded values.
std::vector<std::string> validate(const std::string& doc) {
  return described(CatalogueValidator::validate(Catalogue::decode(doc)));
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(CatalogueValidator, ValidDocumentHasNoIssues) {
  EXPECT_EQ(validate(validatorDocument()), Lines{});
  EXPECT_EQ(described(CatalogueValidator::pickFitIssues(Catalogue::decode(validatorDocument()))), Lines{});
}

TEST(CatalogueValidator, SchemaAndTiers) {
  auto c = Catalogue::decode(
      validatorDocument(validModels, R"(["8"])", R"({"8": {"chat": "small", "coding": "small", "both": "small"}})", 2));
  // A wrong schema number does not cut validation short or cause follow-up errors: the rest of the
  // document is valid, so this is the sole line.
  EXPECT_EQ(described(CatalogueValidator::validate(c)), Lines{"error: schema_version is 2, expected 1"});
  // The message is the bare text; description() puts "error: " in front of it.
  EXPECT_EQ(CatalogueValidator::errors(c).front().message, "schema_version is 2, expected 1");

  auto models = std::string(validModels);
  // The closing brackets make this match the last variant, small-mlx, because small-gguf has the
  // same min_tier but is followed by a comma. Were the text not found, replace would throw
  // std::out_of_range.
  const std::string last = R"("min_tier": "8"}]})";
  models.replace(models.find(last), last.size(), R"("min_tier": "8", "preferred_for_tiers": ["16"]}]})");
  // With no tiers listed, each tier mentioned elsewhere becomes unknown. That is an error for
  // min_tier and beginner_picks but a warning for preferred_for_tiers. Variant issues come before
  // those of the picks.
  EXPECT_EQ(validate(validatorDocument(models, "[]")),
            (Lines{
                "error: memory_tiers is empty",
                "error: small-gguf: min_tier 8 is not in memory_tiers",
                "error: small-mlx: min_tier 8 is not in memory_tiers",
                "warning: small-mlx: preferred_for_tiers has unknown tier 16",
                "error: beginner_picks has unknown tier 8",
            }));
}

TEST(CatalogueValidator, ModelsVariantsAndFileRules) {
  // Starts with a comma because it continues the valid models, whose ids "small" and "small-gguf"
  // it then repeats.
  const std::string models = validModels + std::string(R"(,
    {"id": "small", "name": "Again", "variants": [
      {"id": "small-gguf", "engine": "MLX", "hf_repo": "o/r", "files": [{"path": "x", "size_bytes": 1}]}]},
    {"id": "files", "name": "F", "architecture": {"layers": 1, "kv_heads": 1, "head_dim": 1, "gguf_arch": "llama"},
     "works_with_agent": ["nope"], "variants": [
      {"id": "g1", "engine": "llama.cpp", "hf_repo": "o/r",
       "files": [{"path": "Model-Q4.GGUF", "size_bytes": 1}, {"path": "README.md", "size_bytes": 1}]},
      {"id": "g2", "engine": "llama.cpp", "format": "mlx", "hf_repo": "o/r",
       "files": [{"path": "Model-Q4.GGUF", "size_bytes": 1}, {"path": "README.md", "size_bytes": 0}]},
      {"id": "x1", "engine": "mlx", "format": "mlx", "hf_repo": "o/r",
       "mmproj": {"path": "p.safetensors", "size_bytes": 1},
       "files": [{"path": "weights/config.json", "size_bytes": 1}, {"path": "model.SAFETENSORS", "size_bytes": 1},
                 {"path": "b.safetensors", "size_bytes": 1, "sha256": ""}]},
      {"id": "x2", "engine": "mlx", "format": "mlx", "hf_repo": "o/r"}]},
    {"id": "empty", "name": "E"})");
  // Issues follow document order, and a model's variants come before its works_with_agent. The
  // engine "MLX" is unknown, so that variant gets no file checks. In x1, weights/config.json does
  // not count as config.json, while model.SAFETENSORS counts as weights despite its case. The
  // architecture names just gguf_arch, so x1 and x2 draw a warning and g1 and g2 do not.
  EXPECT_EQ(validate(validatorDocument(models)),
            (Lines{
                "error: duplicate model id small",
                "warning: small: no variant on an engine this app knows, ignored",
                "error: duplicate variant id small-gguf",
                "warning: small-gguf: unknown engine MLX, ignored",
                "error: g1: llama.cpp variants may only list .gguf files",
                "error: g2: every variant needs at least one file, all with size_bytes > 0",
                "error: g2: format mlx does not match engine llama.cpp (expected gguf)",
                "error: g2: llama.cpp variants may only list .gguf files",
                "error: x1: MLX variants need config.json",
                "error: x1: MLX variants cannot have an mmproj",
                "error: x1: model.SAFETENSORS has no sha256",
                "warning: x1: architecture has no mlx_model_type, engine support can't be checked",
                "error: x2: every variant needs at least one file, all with size_bytes > 0",
                "error: x2: MLX variants need config.json",
                "error: x2: MLX variants need at least one .safetensors file",
                "warning: x2: architecture has no mlx_model_type, engine support can't be checked",
                "error: files: works_with_agent references missing variant nope",
                "error: empty: no variants",
            }));
}

TEST(CatalogueValidator, DraftsAndPicks) {
  // d1 breaks one rule per target, d2 has an empty list, nofamily has no list, and d3 has no
  // family to compare.
  const std::string models = validModels + std::string(R"(,
    {"id": "d1", "name": "D", "family": "g", "params_b": 0.5, "draft_for": ["small", "d1", "ghost"],
     "variants": [{"id": "d1-v", "engine": "llama.cpp", "hf_repo": "o/r", "files": [{"path": "d.gguf", "size_bytes": 1}]}]},
    {"id": "d2", "name": "D2", "draft_for": [],
     "variants": [{"id": "d2-v", "engine": "llama.cpp", "hf_repo": "o/r", "files": [{"path": "d.gguf", "size_bytes": 1}]}]},
    {"id": "nofamily", "name": "N", "family": "h", "params_b": 1,
     "variants": [{"id": "n-v", "engine": "llama.cpp", "hf_repo": "o/r", "files": [{"path": "d.gguf", "size_bytes": 1}]}]},
    {"id": "d3", "name": "D3", "params_b": 0.5, "draft_for": ["small"],
     "variants": [{"id": "d3-v", "engine": "llama.cpp", "hf_repo": "o/r", "files": [{"path": "d.gguf", "size_bytes": 1}]}]})");
  const std::string picks = R"({"8": {"chat": "small", "coding": "small", "both": "small"},
                                "4": {"chat": "ghost", "coding": "small", "both": "ghost2"},
                                "16": {"chat": "small", "coding": "small", "both": "small"}})";
  // Equal sizes count as not larger: 0.5 against 0.5 warns for both d1 and d3. With its family
  // missing, d3 gets no family warning. The picks of unknown tier 4 are still followed, so ghost
  // and ghost2 are reported too, while tier 24 without picks is just a warning.
  EXPECT_EQ(validate(validatorDocument(models, R"(["8", "16", "24"])", picks)),
            (Lines{
                "warning: d1: draft_for target small is family f, not g; tokenizers must match",
                "warning: d1: draft_for target small is not larger than the draft",
                "error: d1: draft_for references itself",
                "error: d1: draft_for references missing model ghost",
                "warning: d3: draft_for target small is not larger than the draft",
                "error: beginner_picks has unknown tier 4",
                "error: beginner_picks[4].chat references missing model ghost",
                "error: beginner_picks[4].both references missing model ghost2",
                "warning: no beginner_picks for tier 24",
            }));
}

TEST(CatalogueValidator, PickFitCheck) {
  // Weights of 3.8 and 8.5 GB run OK (not great) on the 8 and 16 GB
  // reference machines: a warning on 8, an error on 16.
  auto modelOf = [](const std::string& id, std::uint64_t bytes) {
    // Builds a model with a single file, so `bytes` is its whole weight, and names the variant
    // after the model with "-v" added, which is the name the issues show.
    return R"({"id": ")" + id + R"(", "name": "N", "architecture": {"layers": 32, "kv_heads": 8, "head_dim": 128},
               "variants": [{"id": ")" +
           id + R"(-v", "engine": "llama.cpp", "hf_repo": "o/r",
                 "files": [{"path": "m.gguf", "size_bytes": )" +
           std::to_string(bytes) + "}]}]}";
  };
  // novar decodes normally, but its engine is unknown to the app, which leaves the pick nothing to
  // run.
  const std::string models =
      modelOf("ok8", 3'800'000'000) + "," + modelOf("ok16", 8'500'000'000) + "," +
      R"({"id": "novar", "name": "V", "variants": [{"id": "u", "engine": "other", "hf_repo": "o/r"}]})";
  const std::string picks = R"({"8": {"chat": "ok8", "coding": "missing", "both": "novar"},
                                "16": {"chat": "ok16", "coding": "ok8", "both": "ok8"}})";
  // Calls the fit check directly, since validate would also report the missing pick.
  auto issues =
      CatalogueValidator::pickFitIssues(Catalogue::decode(validatorDocument(models, R"(["8", "16"])", picks)));
  // The coding pick "missing" gives no line here, as broken references belong to validate. ok8 is
  // silent on tier 16, where the same weights have more room. Tier 8 precedes 16, although sorting
  // the keys as text would reverse them.
  EXPECT_EQ(described(issues),
            (Lines{
                "warning: pick ok8-v (chat) is Runs OK on a 8 GB computer at 4096 tokens: needs 4.2 GB of 5.2 GB",
                "error: pick novar for tier 8 has no usable variant",
                "error: pick ok16-v (chat) is Runs OK on a 16 GB computer at 4096 tokens: needs 8.6 GB of 10.7 GB",
            }));
}
