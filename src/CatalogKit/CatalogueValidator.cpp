/*
 * Checks a decoded catalogue for contradictions and gathers them as a list of issues instead of
 * stopping at the first. validate goes through the models and their variants, then the draft_for
 * links, then the beginner picks, which are checked against the model ids collected on the first
 * pass. errors narrows that list to what makes CatalogueStore reject a document. pickFitIssues is
 * a separate check that validate does not run: it estimates how well each beginner pick would run
 * on a reference computer of its tier.
 */
#include <CatalogKit/CatalogueValidator.hpp>

#include <algorithm>
#include <unordered_set>

#include <CatalogKit/CatalogueFit.hpp>
#include <CatalogKit/EngineSupport.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/coding/Hashing.hpp>

namespace CatalogKit {

namespace {

using Severity = CatalogueIssue::Severity;
using Issues = std::vector<CatalogueIssue>;

// The suffix must be given in lower case, since only the path's tail is lowered: "Model.GGUF"
// matches ".gguf". The length test comes first because the unsigned subtraction would otherwise
// wrap, and the cast is there because std::tolower is undefined for negative char values.
bool endsWithLower(const std::string& path, std::string_view suffix) {
  if (path.size() < suffix.size()) return false;
  std::string tail = path.substr(path.size() - suffix.size());
  for (auto& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == suffix;
}

// Expects a variant whose engine is known, as validate ensures, so whatever is not llama.cpp is
// treated as MLX. An mlx variant left at the struct's default format "gguf" is reported as a
// mismatch.
void fileRules(const CatalogueVariant& v, Issues& out) {
  const bool llama = v.engine == "llama.cpp";
  const std::string expected = llama ? "gguf" : "mlx";
  auto error = [&](const std::string& text) { out.push_back({Severity::error, v.id + ": " + text}); };
  if (v.format != expected)
    error("format " + v.format + " does not match engine " + v.engine + " (expected " + expected + ")");
  if (llama) {
    for (const auto& f : v.files)
      if (!endsWithLower(f.path, ".gguf")) {
        error("llama.cpp variants may only list .gguf files");
        // One report per variant is enough, however many files are wrong.
        break;
      }
    return;
  }
  auto any = [&](auto pred) { return std::any_of(v.files.begin(), v.files.end(), pred); };
  // The path must match exactly, so "sub/config.json" does not count.
  if (!any([](const CatalogueFile& f) { return f.path == "config.json"; })) error("MLX variants need config.json");
  if (!any([](const CatalogueFile& f) { return endsWithLower(f.path, ".safetensors"); }))
    error("MLX variants need at least one .safetensors file");
  if (v.mmproj) error("MLX variants cannot have an mmproj");
  // Reports each weight file without a checksum separately. The llama.cpp branch has returned by
  // now, so .gguf files are not held to this.
  for (const auto& f : v.files)
    if (endsWithLower(f.path, ".safetensors") && !f.sha256) error(f.path + " has no sha256");
}

std::string_view useCaseText(UseCase u) { return OrvaneCore::rawValue(u); }

}  // namespace

std::string CatalogueIssue::description() const {
  return std::string(severity == Severity::error ? "error" : "warning") + ": " + message;
}

std::vector<CatalogueIssue> CatalogueValidator::validate(const Catalogue& c) {
  Issues out;
  auto error = [&](std::string m) { out.push_back({Severity::error, std::move(m)}); };
  auto warning = [&](std::string m) { out.push_back({Severity::warning, std::move(m)}); };

  if (c.schemaVersion != 1) error("schema_version is " + std::to_string(c.schemaVersion) + ", expected 1");
  // The tier names that min_tier, preferred_for_tiers and the beginner_picks keys are checked
  // against.
  const std::unordered_set<std::string> tiers(c.memoryTiers.begin(), c.memoryTiers.end());
  if (c.memoryTiers.empty()) error("memory_tiers is empty");

  // Both sets live outside the loop, so variant ids must be unique across the whole catalogue: the
  // same id under two models is an error at the second one.
  std::unordered_set<std::string> modelIDs, variantIDs;
  for (const auto& m : c.models) {
    if (!modelIDs.insert(m.id).second) error("duplicate model id " + m.id);
    if (!m.variants.empty()) {
      if (m.knownEngineVariants().empty()) warning(m.id + ": no variant on an engine this app knows, ignored");
      for (const auto& v : m.variants) {
        if (!variantIDs.insert(v.id).second) error("duplicate variant id " + v.id);
        auto engine = v.engineID();
        if (!engine) {
          warning(v.id + ": unknown engine " + v.engine + ", ignored");
          // An unknown engine costs only a warning, and the remaining checks are skipped, so such
          // a variant's files or tiers can't get the catalogue rejected. Its id has already been
          // checked for duplicates.
          continue;
        }
        // any_of is false for an empty list, hence the separate test for no files.
        if (v.files.empty() ||
            std::any_of(v.files.begin(), v.files.end(), [](const CatalogueFile& f) { return f.sizeBytes == 0; }))
          error(v.id + ": every variant needs at least one file, all with size_bytes > 0");
        fileRules(v, out);
        // archName picks the field by engine, so a model with variants for both engines needs both
        // names. A model with no architecture at all gets no warning here.
        if (m.architecture && !m.architecture->archName(*engine))
          warning(v.id + ": architecture has no " +
                  (*engine == OrvaneCore::EngineID::llamaCpp ? "gguf_arch" : "mlx_model_type") +
                  ", engine support can't be checked");
        if (v.minTier && !tiers.contains(*v.minTier))
          error(v.id + ": min_tier " + *v.minTier + " is not in memory_tiers");
        for (const auto& t : v.preferredForTiers)
          if (!tiers.contains(t)) warning(v.id + ": preferred_for_tiers has unknown tier " + t);
      }
    } else {
      error(m.id + ": no variants");
    }
    // Holds this model's variants, unknown engines included; works_with_agent may not point at
    // another model's variant.
    std::unordered_set<std::string> own;
    for (const auto& v : m.variants) own.insert(v.id);
    for (const auto& id : m.worksWithAgent)
      if (!own.contains(id)) error(m.id + ": works_with_agent references missing variant " + id);
  }

  for (const auto& m : c.models) {
    if (!m.draftFor) continue;
    for (const auto& target : *m.draftFor) {
      if (target == m.id) {
        error(m.id + ": draft_for references itself");
        // A self-reference would also trip the size check below, as a model is never larger than
        // itself.
        continue;
      }
      const CatalogueModel* t = c.model(target);
      if (!t) {
        error(m.id + ": draft_for references missing model " + target);
        continue;
      }
      // Family and size are compared only when both models state them; a missing value raises
      // nothing.
      if (m.family && t->family && *m.family != *t->family)
        warning(m.id + ": draft_for target " + target + " is family " + *t->family + ", not " + *m.family +
                "; tokenizers must match");
      // Equal sizes warn too: a draft of 7 for a target of 7 is reported, one of 1.5 is not.
      if (m.paramsB && t->paramsB && *m.paramsB >= *t->paramsB)
        warning(m.id + ": draft_for target " + target + " is not larger than the draft");
    }
  }

  // std::map iterates its keys in ascending byte order.
  for (const auto& [key, picks] : c.beginnerPicks) {
    // A pick under an unknown tier is an error and its models are still checked, whereas a tier
    // without picks, further down, is only a warning.
    if (!tiers.contains(key)) error("beginner_picks has unknown tier " + key);
    for (auto u : allUseCases) {
      const auto& id = picks.modelID(u);
      if (!modelIDs.contains(id))
        error("beginner_picks[" + key + "]." + std::string(useCaseText(u)) + " references missing model " + id);
    }
  }
  for (const auto& t : c.memoryTiers)
    if (!c.beginnerPicks.contains(t)) warning("no beginner_picks for tier " + t);
  return out;
}

std::vector<CatalogueIssue> CatalogueValidator::errors(const Catalogue& c) {
  auto all = validate(c);
  // The errors that remain keep the order in which validate found them.
  std::erase_if(all, [](const CatalogueIssue& i) { return i.severity != Severity::error; });
  return all;
}

std::vector<CatalogueIssue> CatalogueValidator::pickFitIssues(const Catalogue& c) {
  Issues out;
  for (auto tier : HardwareKit::allMemoryTiers) {
    const std::string name = HardwareKit::description(tier);
    auto picks = c.beginnerPicks.find(name);
    // Tiers without picks are passed over, as validate already warns about listed ones.
    if (picks == c.beginnerPicks.end()) continue;
    const auto hardware =
        HardwareKit::HardwareSnapshot::reference(HardwareKit::rawValue(tier), HardwareKit::ChipFamily{1, {}}, 8);
    for (auto u : allUseCases) {
      const auto& id = picks->second.modelID(u);
      const CatalogueModel* m = c.model(id);
      // validate reports a pick whose model is missing, so it is not repeated here.
      if (!m) continue;
      auto v = VariantSelector::select(*m, tier, VariantSelector::allEngines(), std::nullopt);
      if (!v) {
        out.push_back({Severity::error, "pick " + id + " for tier " + name + " has no usable variant"});
        continue;
      }
      auto fit = CatalogueFit::autoFit(*m, *v, hardware, 0, 0);
      const auto label = fit.result.label;
      if (label == FitKit::FitLabel::runsGreat) continue;
      using OrvaneCore::ByteSize::formatBinary;
      std::string message = "pick " + v->id + " (" + std::string(useCaseText(u)) + ") is " +
                            std::string(FitKit::title(label)) + " on a " + name + " GB computer at " +
                            std::to_string(fit.contextTokens) + " tokens: needs " +
                            formatBinary(fit.result.totalBytes) + " of " + formatBinary(fit.result.budgetBytes);
      // Any label but runsGreat is reported. runsOK is tolerated as a warning on the gb8 tier
      // alone; on a larger tier it is an error, and so is any other label on gb8.
      const bool mild = label == FitKit::FitLabel::runsOK && tier == HardwareKit::MemoryTier::gb8;
      out.push_back({mild ? Severity::warning : Severity::error, std::move(message)});
    }
  }
  return out;
}

}  // namespace CatalogKit

std::size_t std::hash<CatalogKit::CatalogueIssue>::operator()(const CatalogKit::CatalogueIssue& i) const noexcept {
  return OrvaneCore::hashFields(i.severity, i.message);
}
