/*
 * Builds the list of catalogue entries for one machine and then orders, filters and searches it.
 * CatalogueRanker::entries chooses a variant and fit for each model, plus one choice per installed
 * engine, and returns the ranked list. Filtering first switches an entry to the wanted engine from
 * those stored choices, then tests it, so no fit is computed again. The ordering functions share
 * the downloads-then-name rule as their tie-break, and the sorts are stable, so remaining ties
 * keep their incoming order.
 */
#include <CatalogKit/CatalogueEntry.hpp>

#include <textcoding/AsciiText.hpp>

#include <algorithm>

#include <OrvaneCore/text/LocalizedText.hpp>

namespace CatalogKit {

namespace {

using OrvaneCore::EngineID;

// The entry's download size; nothing without a variant or for 0 bytes.
std::optional<std::uint64_t> downloadSize(const CatalogueEntry& e) {
  if (!e.variant) return std::nullopt;
  auto bytes = e.variant->totalBytes();
  return bytes == 0 ? std::nullopt : std::optional(bytes);
}

bool byDownloadsThenName(const CatalogueEntry& a, const CatalogueEntry& b) {
  if (a.model.hfDownloads30d != b.model.hfDownloads30d) return a.model.hfDownloads30d > b.model.hfDownloads30d;
  return OrvaneCore::LocalizedText::compare(a.model.name, b.model.name) < 0;
}

// Lower groups come first. A pick lands in group 0 whether or not the model is also marked
// recommended.
int group(const CatalogueEntry& e) { return e.isPicked() ? 0 : e.model.recommended ? 1 : 2; }

// Entries of unknown size go last in both directions. With sizes 3 GB, unknown and 8 GB, smallest
// first gives 3, 8, unknown and largest first gives 8, 3, unknown.
bool bySize(const CatalogueEntry& a, const CatalogueEntry& b, bool smallestFirst) {
  auto sa = downloadSize(a), sb = downloadSize(b);
  if (sa && !sb) return true;
  if (!sa && sb) return false;
  if (sa && sb && *sa != *sb) return smallestFirst ? *sa < *sb : *sa > *sb;
  return byDownloadsThenName(a, b);
}

}  // namespace

// Variant, fit and support are replaced together because they describe the same choice. The model,
// the picks and byEngine stay, so the copy can be switched again.
std::optional<CatalogueEntry> CatalogueEntry::switched(EngineID engine) const {
  if (variant && variant->engineID() == engine) return *this;
  auto it = byEngine.find(engine);
  if (it == byEngine.end()) return std::nullopt;
  CatalogueEntry copy = *this;
  copy.variant = it->second.variant;
  copy.fit = it->second.fit;
  copy.support = it->second.support;
  return copy;
}

std::string_view title(CatalogueSort sort) {
  switch (sort) {
    case CatalogueSort::suggested: return "Suggested";
    case CatalogueSort::mostDownloaded: return "Most downloaded";
    case CatalogueSort::newest: return "Newest";
    case CatalogueSort::smallest: return "Smallest download";
    case CatalogueSort::largest: return "Largest download";
    case CatalogueSort::name: return "Name";
  }
  return "Suggested";
}

bool precedes(CatalogueSort sort, const CatalogueEntry& a, const CatalogueEntry& b) {
  switch (sort) {
    case CatalogueSort::suggested:
    case CatalogueSort::mostDownloaded: return byDownloadsThenName(a, b);
    case CatalogueSort::newest: {
      // A missing date becomes an empty string, which sorts last here. The conditional yields a
      // temporary, and binding it to the reference keeps it alive to the end of this block. Dates
      // are compared as text, so "2025-02-01" comes before "2024-12-31".
      const std::string& da = a.model.addedAt ? *a.model.addedAt : std::string();
      const std::string& db = b.model.addedAt ? *b.model.addedAt : std::string();
      if (da != db) return da > db;
      return byDownloadsThenName(a, b);
    }
    case CatalogueSort::smallest: return bySize(a, b, true);
    case CatalogueSort::largest: return bySize(a, b, false);
    case CatalogueSort::name:
      if (a.model.name == b.model.name) return a.model.id < b.model.id;
      return OrvaneCore::LocalizedText::compare(a.model.name, b.model.name) < 0;
  }
  return false;
}

// Every active condition must hold. Beginner mode always hides embedding and rerank models, but it
// hides tight fits only while fitsMyMac is on.
bool CatalogueFilter::matches(const CatalogueEntry& e, bool beginner, std::string_view text) const {
  if (!e.variant) return false;
  const auto& caps = e.model.capabilities;
  if (beginner && (caps.embeddings || caps.rerank)) return false;
  if (fitsMyMac) {
    if (!e.fit) return false;
    const auto label = e.fit->result.label;
    if (label == FitKit::FitLabel::tooBig || (beginner && label == FitKit::FitLabel::tight)) return false;
  }
  // A pick for this memory tier passes even when the model itself is not marked recommended.
  if (recommendedOnly && !e.model.recommended && !e.isPicked()) return false;
  for (auto kind : capabilities)
    if (!caps.contains(kind)) return false;
  if (engine && e.variant->engineID() != engine) return false;
  if (text.empty()) return true;
  // The search text is looked for as one piece, and a hit in a single field or tag is enough.
  auto has = [&](std::string_view s) { return OrvaneCore::LocalizedText::containsIgnoringCase(s, text); };
  if (has(e.model.name) || has(e.model.family.value_or("")) || has(e.model.publisher.value_or("")) ||
      has(e.model.shortDescription))
    return true;
  return std::any_of(e.model.tags.begin(), e.model.tags.end(), has);
}

std::vector<CatalogueEntry> CatalogueRanker::entries(const Catalogue& catalogue,
                                                     const HardwareKit::HardwareSnapshot& hardware,
                                                     const std::set<EngineID>& installed,
                                                     const std::optional<EngineSupport>& support) {
  const auto tier = hardware.memoryTier();
  auto picks = catalogue.beginnerPicks.find(HardwareKit::description(tier));
  std::vector<CatalogueEntry> out;
  for (const auto& m : catalogue.models) {
    // Drops models with no variant for a known engine. A model whose engines are merely not
    // installed can stay in the list without a variant, and matches then rejects it.
    if (std::none_of(m.variants.begin(), m.variants.end(), [](const CatalogueVariant& v) { return v.engineID(); }))
      continue;
    CatalogueEntry e;
    e.model = m;
    e.variant = VariantSelector::select(m, tier, installed, support);
    // The zeros mean no bytes already loaded and no expected images, so the fit does not count
    // other loaded models.
    if (e.variant) e.fit = CatalogueFit::autoFit(m, *e.variant, hardware, 0, 0);
    if (picks != catalogue.beginnerPicks.end())
      for (auto u : allUseCases)
        if (picks->second.modelID(u) == m.id) e.pickedFor.push_back(u);
    if (e.variant && support) e.support = support->status(m, *e.variant);
    // Selecting with a set of just one engine gives the best choice for that engine alone, which
    // switched later swaps in.
    for (auto engine : installed) {
      auto v = VariantSelector::select(m, tier, {engine}, support);
      if (!v) continue;
      auto fit = CatalogueFit::autoFit(m, *v, hardware, 0, 0);
      auto status = support ? support->status(m, *v) : EngineSupportStatus::unknown;
      e.byEngine.emplace(engine, CatalogueEntry::Choice{*v, std::move(fit), status});
    }
    out.push_back(std::move(e));
  }
  return rank(std::move(out));
}

// The group outweighs downloads: a pick with 10 downloads precedes a recommended model with a
// million.
bool CatalogueRanker::precedes(const CatalogueEntry& a, const CatalogueEntry& b) {
  if (group(a) != group(b)) return group(a) < group(b);
  return byDownloadsThenName(a, b);
}

std::vector<CatalogueEntry> CatalogueRanker::rank(std::vector<CatalogueEntry> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const CatalogueEntry& a, const CatalogueEntry& b) { return precedes(a, b); });
  return entries;
}

std::vector<CatalogueEntry> CatalogueRanker::sorted(std::vector<CatalogueEntry> entries, CatalogueSort sort) {
  if (sort == CatalogueSort::suggested) return rank(std::move(entries));
  std::stable_sort(entries.begin(), entries.end(), [sort](const CatalogueEntry& a, const CatalogueEntry& b) {
    // Names the three-argument order of the outer namespace, not the ranker's own precedes.
    return CatalogKit::precedes(sort, a, b);
  });
  return entries;
}

std::vector<CatalogueEntry> CatalogueRanker::filtered(const std::vector<CatalogueEntry>& entries,
                                                      const CatalogueFilter& filter, bool beginner) {
  // Trimmed once for the whole list; a search of blanks only becomes empty and admits every text.
  const std::string search(textcoding::trimmedBlanks(filter.search));
  std::vector<CatalogueEntry> out;
  for (const auto& e : entries) {
    // With an engine filter, both the test and the returned entry use that engine's variant and
    // fit. Entries without a choice for it are dropped.
    std::optional<CatalogueEntry> shown = filter.engine ? e.switched(*filter.engine) : std::optional(e);
    if (shown && filter.matches(*shown, beginner, search)) out.push_back(std::move(*shown));
  }
  return out;
}

std::optional<CatalogueEntry> CatalogueRanker::quickStartPick(const std::vector<CatalogueEntry>& entries,
                                                              const std::optional<CatalogueEntry>& current,
                                                              UseCase useCase) {
  // A current download of exactly 5,000,000,000 bytes already counts as small. Without a current
  // entry or variant the search goes on.
  if (current && current->variant && current->variant->totalBytes() <= quickStartMaxBytes) return std::nullopt;
  const CatalogueEntry* best = nullptr;
  auto wantsCoding = useCase == UseCase::coding || useCase == UseCase::both;
  // 1 when c beats b, -1 when b beats c, 0 when no rule tells them apart.
  auto compare = [&](const CatalogueEntry& c, const CatalogueEntry& b) {
    // The rules apply in order, each only when the earlier ones tie: coding ability if the use
    // case asks for it, recommendation, speed, then downloads.
    if (wantsCoding && c.model.capabilities.coding != b.model.capabilities.coding)
      return c.model.capabilities.coding ? 1 : -1;
    if (c.model.recommended != b.model.recommended) return c.model.recommended ? 1 : -1;
    // Reading fit unchecked relies on the loop below skipping entries without one before they
    // reach compare. An unknown speed counts as 0.
    const auto sc = c.fit->tokensPerSecond.value_or(0), sb = b.fit->tokensPerSecond.value_or(0);
    if (sc != sb) return sc > sb ? 1 : -1;
    if (c.model.hfDownloads30d != b.model.hfDownloads30d)
      return c.model.hfDownloads30d > b.model.hfDownloads30d ? 1 : -1;
    return 0;
  };
  for (const auto& e : entries) {
    if (current && e.model.id == current->model.id) continue;
    if (!e.variant || !e.fit) continue;
    const auto bytes = e.variant->totalBytes();
    if (bytes < quickStartMinBytes || bytes > quickStartMaxBytes) continue;
    const auto& caps = e.model.capabilities;
    if (!caps.chat || caps.embeddings || caps.rerank) continue;
    const auto label = e.fit->result.label;
    if (label != FitKit::FitLabel::runsGreat && label != FitKit::FitLabel::runsOK) continue;
    // Only a strict win replaces the best, so on a full tie the earlier entry stays. The pointer
    // refers into the caller's list, and the result is copied on return.
    if (!best || compare(e, *best) > 0) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

}  // namespace CatalogKit
