/*
 * Builds the maps and texts of the Models screen from the app's state, without changing that
 * state. For the list, the caller's filter goes through effectiveFilter and shownEntries, and
 * every entry left becomes a row. A detail page settles one variant first and then derives size,
 * fit, action, removal and download error from it. Power mode, read from the settings or passed
 * in, decides which variants, labels and extra fields appear. Missing data gives an empty text or
 * an absent key, not an error.
 */
#include <Orvane/Views/models/CatalogueFaces.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <CatalogKit/CatalogueFit.hpp>
#include <CatalogKit/HFClient.hpp>
#include <FitKit/SpeedHint.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/text/ByteSize.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/library/ModelRemoval.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/Views/models/VariantAction.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

using CatalogKit::CatalogueEntry;
using CatalogKit::CatalogueFilter;
using CatalogKit::CatalogueVariant;
using CapabilityKind = OrvaneCore::ModelCapabilities::Kind;
using OrvaneCore::ByteSize::format;

namespace {

// Outside power mode a tight fit is shown as too big.
std::optional<FitKit::FitLabel> shownLabel(const std::optional<CatalogKit::PreDownloadFit>& fit, bool power) {
  if (!fit) return std::nullopt;
  const auto label = fit->result.label;
  return !power && label == FitKit::FitLabel::tight ? FitKit::FitLabel::tooBig : label;
}

// Engines are told apart by their exact id; one that is neither of these two gets an empty badge.
QString formatBadge(const CatalogueVariant& variant) {
  if (variant.engine == "llama.cpp") return "GGUF";
  if (variant.engine == "mlx") return "MLX";
  return "";
}

}  // namespace

// Changes a copy, so the toggles and the engine in the caller's filter outlast beginner mode and
// count again once power mode is on.
CatalogueFilter effectiveFilter(const CatalogueFilter& filter, bool power) {
  if (power) return filter;
  CatalogueFilter effective = filter;
  effective.fitsMyMac = true;
  effective.recommendedOnly = true;
  effective.engine = std::nullopt;
  return effective;
}

CatalogueFilter clearedFilter(bool power) {
  // The values go in by position, so this list has to follow the order that CatalogueFilter takes
  // them in.
  return power ? CatalogueFilter{false, false, {}, std::nullopt, ""} : CatalogueFilter::standard();
}

std::vector<CatalogueEntry> shownEntries(const Orvane::AppState& state, const CatalogueFilter& filter) {
  const bool power = state.settings().isPowerMode();
  auto listed =
      CatalogKit::CatalogueRanker::filtered(state.downloads.catalogueEntries(), effectiveFilter(filter, power), !power);
  return CatalogKit::CatalogueRanker::sorted(std::move(listed), state.settings().catalogueSort());
}

// The labels come from a table and are sorted afterwards, so the table's order has no effect on
// the text: vision, chat and coding give "Chat, Coding, Sees images". A kind without a row would
// be left out silently, so a new kind needs one. Apart from "Chat", the labels are the same words
// as the chip titles in capabilityChips.
std::string capabilitySummary(const std::set<CapabilityKind>& kinds) {
  if (kinds.empty()) return "Any capability";
  static const std::pair<CapabilityKind, const char*> labels[] = {{CapabilityKind::chat, "Chat"},
                                                                  {CapabilityKind::coding, "Coding"},
                                                                  {CapabilityKind::toolCalling, "Tools"},
                                                                  {CapabilityKind::vision, "Sees images"},
                                                                  {CapabilityKind::documents, "Documents"},
                                                                  {CapabilityKind::reasoning, "Reasoning"},
                                                                  {CapabilityKind::embeddings, "Embeddings"},
                                                                  {CapabilityKind::rerank, "Reranking"}};
  std::vector<std::string> chosen;
  for (const auto& [kind, label] : labels)
    if (kinds.contains(kind)) chosen.emplace_back(label);
  std::ranges::sort(chosen);
  std::string summary;
  for (const auto& label : chosen) summary += (summary.empty() ? "" : ", ") + label;
  return summary;
}

std::optional<std::string> catalogueFooter(const CatalogKit::CatalogueState& state) {
  // Without a catalogue, catalogueListFace shows its "offline" body, which already tells of the
  // failure; the footer is for a list that is still there but may be out of date.
  if (!state.lastError || !state.catalogue) return std::nullopt;
  if (state.lastError->kind() == CatalogKit::CatalogueError::Case::offline) return std::nullopt;
  return "Couldn't check for new models: " + state.lastError->message().message();
}

QVariantMap catalogueRowFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                             const CatalogueEntry& entry) {
  const bool power = state.settings().isPowerMode();
  const auto label = shownLabel(entry.fit, power);
  // The text keys start out empty, so a row without a variant or a fit still has them and the view
  // needs no check for their presence.
  QVariantMap row{{"id", qtText(entry.model.id)},
                  {"name", qtText(entry.model.name)},
                  {"picked", entry.isPicked()},
                  {"shortDescription", qtText(entry.model.shortDescription)},
                  {"format", ""},
                  {"size", ""},
                  {"quant", ""},
                  {"speed", ""},
                  {"fit", label ? fitBadgeName(*label) : ""}};
  // Stays empty without a variant; the chips' small-model note then has just the parameter count
  // to go by.
  std::optional<std::uint64_t> bytes;
  if (entry.variant) {
    bytes = entry.variant->totalBytes();
    row["format"] = formatBadge(*entry.variant);
    row["size"] = qtText(variantSizeText(*entry.variant));
    if (power && entry.variant->quant) row["quant"] = qtText(*entry.variant->quant);
    // The action gets the label as shown and not the raw one, so badge and action agree: in
    // beginner mode a tight fit counts as too big for both.
    row["action"] = variantActionFace(state, downloads, {*entry.variant, entry.model, label, true, std::nullopt});
  }
  // The speed depends on the fit alone, and stays empty when the hint has no text for that rate.
  if (entry.fit)
    if (const auto speed = FitKit::SpeedHint::text(entry.fit->tokensPerSecond)) row["speed"] = qtText(*speed);
  row["chips"] = capabilityChipsFace(entry.model.capabilities, bytes, entry.model.paramsB);
  return row;
}

QVariantMap catalogueListFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                              const CatalogueFilter& filter) {
  const bool power = state.settings().isPowerMode();
  const auto& catalogue = state.downloads.catalogue();
  QVariantList rows;
  // Stands for having no catalogue at all, whatever the reason. With a catalogue the body is
  // "list" or "noMatch", even when the catalogue itself has no entries.
  QString body = "offline";
  if (catalogue.catalogue) {
    // The filter goes in as the caller set it, because shownEntries applies the mode's rules
    // itself.
    for (const auto& entry : shownEntries(state, filter)) rows.push_back(catalogueRowFace(state, downloads, entry));
    body = rows.isEmpty() ? "noMatch" : "list";
  }
  // Beginner mode forces the toggles, so turning one off would not change its list; the advice
  // there names search and capability, which do count. Refresh is disabled while a catalogue
  // request is running, so a second one can't be started from here.
  return {{"body", body},
          {"noMatchDetail", power ? "Try turning off a filter." : "Try a different search or capability."},
          {"footer", qtText(catalogueFooter(catalogue).value_or(""))},
          {"power", power},
          {"refreshEnabled", !state.downloads.networkActivity().contains(Orvane::NetworkActivity::catalogue)},
          {"capabilitySummary", qtText(capabilitySummary(filter.capabilities))},
          {"rows", rows}};
}

// Looks through the unfiltered entries, so a model that the list's filter hides is still found.
std::optional<CatalogueEntry> catalogueEntry(const Orvane::AppState& state, const std::string& id) {
  for (const auto& entry : state.downloads.catalogueEntries())
    if (entry.model.id == id) return entry;
  return std::nullopt;
}

std::vector<CatalogueVariant> shownVariants(const CatalogueEntry& entry, bool power) {
  if (power) return entry.model.knownEngineVariants();
  if (entry.variant) return {*entry.variant};
  return {};
}

// An id that isn't shown is no error but falls through to the pick. In beginner mode the list
// holds at most the pick, so with pick A and id B the result is A. The pick is returned without a
// check that the shown list contains it, and none comes back only when there is neither a pick nor
// a shown variant.
std::optional<CatalogueVariant> selectedVariant(const CatalogueEntry& entry, bool power,
                                                const std::optional<std::string>& variantID) {
  const auto shown = shownVariants(entry, power);
  if (variantID)
    for (const auto& variant : shown)
      if (variant.id == *variantID) return variant;
  if (entry.variant) return entry.variant;
  if (!shown.empty()) return shown.front();
  return std::nullopt;
}

// Worked out afresh from the current settings and hardware, while catalogueRowFace shows the fit
// held in the entry. Without a hardware snapshot there is no fit, and the page leaves badge, speed
// and explanation empty.
std::optional<CatalogKit::PreDownloadFit> selectedFit(const Orvane::AppState& state,
                                                      const CatalogKit::CatalogueModel& model,
                                                      const CatalogueVariant& variant) {
  const auto& hardware = state.hardware();
  if (!hardware) return std::nullopt;
  const std::int64_t context = state.settings().effectiveContextTokens();
  // A context of zero or less stands for the automatic choice, so it has to be handled before the
  // comparison below, which would pass it on as a real length.
  if (context <= 0) return CatalogKit::CatalogueFit::autoFit(model, variant, *hardware, 0, 0);
  // With 32768 in the settings and a model limit of 8192 this gives 8192; with 4096 it stays 4096.
  // A model without a stated limit keeps the settings' value.
  const std::int64_t limited = model.maxContext && *model.maxContext < context ? *model.maxContext : context;
  return CatalogKit::CatalogueFit::fit(model, variant, *hardware, limited, state.settings().effectiveKVQuant(), 0, 0,
                                       0);
}

std::optional<std::string> linkedVariant(const std::optional<OrvaneCore::DeepLinkTarget>& target,
                                         const CatalogueEntry& entry) {
  if (!target) return std::nullopt;
  const auto* link = std::get_if<OrvaneCore::DeepLinkTarget::Model>(&target->kind);
  if (!link || !link->variant || link->id != entry.model.id) return std::nullopt;
  // Goes through every variant of a known engine, whatever the mode. In beginner mode the id found
  // may therefore not be shown, and selectedVariant then falls back to the pick.
  for (const auto& variant : entry.model.knownEngineVariants())
    if (variant.id == *link->variant) return variant.id;
  return std::nullopt;
}

std::string parametersText(double billions) {
  // Rounded to a tenth before the whole-number test, so the test sees the number that is printed:
  // 6.96 becomes 7 and gives "7B", where testing the raw value would print "7.0B". 0.56 becomes
  // 0.6 and keeps its decimal.
  const double rounded = std::round(billions * 10) / 10;
  char text[64];
  if (rounded == std::floor(rounded)) {
    std::snprintf(text, sizeof text, "%.0f", rounded);
  } else {
    std::snprintf(text, sizeof text, "%.1f", rounded);
  }
  return std::string(text) + "B parameters";
}

QVariantMap modelDetailFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                            const CatalogueEntry& entry, const std::optional<std::string>& variantID) {
  const bool power = state.settings().isPowerMode();
  const auto& model = entry.model;
  // Settled first, since the rest of the page's download data hangs on it. Without a variant the
  // page still has name, facts, chips and description.
  const auto variant = selectedVariant(entry, power, variantID);
  QVariantList facts;
  if (model.publisher) facts.push_back(QVariantMap{{"text", qtText(*model.publisher)}, {"link", ""}});
  if (model.paramsB) facts.push_back(QVariantMap{{"text", qtText(parametersText(*model.paramsB))}, {"link", ""}});
  if (model.licence)
    facts.push_back(
        QVariantMap{{"text", qtText(model.licence->name)}, {"link", qtText(model.licence->url.value_or(""))}});
  // Defaults for a page without a variant. The keys "action", "removal" and "breakdown" are not
  // among them: they exist only when their condition below holds, so a reader has to allow for
  // their absence.
  QVariantMap face{{"name", qtText(model.name)},
                   {"picked", entry.isPicked()},
                   {"facts", facts},
                   {"gated", model.gated},
                   {"hasVariant", variant.has_value()},
                   {"picker", QVariantList{}},
                   {"selectedID", variant ? qtText(variant->id) : QString()},
                   {"engineNotice", ""},
                   {"format", ""},
                   {"fit", ""},
                   {"size", ""},
                   {"speed", ""},
                   {"explanation", ""},
                   {"downloadError", ""},
                   {"repoURL", ""}};
  std::optional<std::uint64_t> bytes;
  if (variant) {
    bytes = variant->totalBytes();
    const auto shown = shownVariants(entry, power);
    // A picker needs at least two choices. Its titles use the variant's id where no quant is
    // known, so that no title starts blank.
    if (power && shown.size() > 1) {
      QVariantList picker;
      for (const auto& v : shown)
        picker.push_back(QVariantMap{
            {"id", qtText(v.id)},
            {"title", qtText(v.quant.value_or(v.id) + " \u00B7 " + v.engine + " \u00B7 " + variantSizeText(v))}});
      face["picker"] = picker;
    }
    // Built without a fit label, since it serves only the engine question; the action further down
    // gets its own input once the label is known.
    const VariantActionInput input{*variant, model, std::nullopt, false, std::nullopt};
    if (variantNeedsEngineUpdate(state, input))
      face["engineNotice"] =
          qtText("This model needs a newer " + std::string(variant->engine == "mlx" ? "MLX" : "llama.cpp") +
                 " engine than the one on this computer. Orvane checks for engine updates daily; you "
                 "can also check now.");
    const auto fit = selectedFit(state, model, *variant);
    const auto label = shownLabel(fit, power);
    face["format"] = formatBadge(*variant);
    face["fit"] = label ? fitBadgeName(*label) : "";
    face["size"] = qtText(variantSizeText(*variant));
    if (fit) {
      if (const auto speed = FitKit::SpeedHint::text(fit->tokensPerSecond)) face["speed"] = qtText(*speed);
      face["explanation"] = qtText(fit->result.explanation);
      if (power) face["breakdown"] = fitBreakdownFace(*fit);
    }
    face["action"] = variantActionFace(state, downloads, {*variant, model, label, false, std::nullopt});
    // The variant's id is also the key for the library model here and for the download job below,
    // so removal and error belong to the variant selected, not to the model as a whole.
    if (const auto local = state.libraryModel(variant->id)) {
      // deletesFiles decides the wording: the user must be able to tell deleting files from taking
      // the model off the list, so title and help change together.
      const Orvane::ModelRemoval removal(*local, state.modelsRoot());
      face["removal"] =
          QVariantMap{{"title", removal.deletesFiles ? "Delete\u2026" : "Remove\u2026"},
                      {"help", removal.deletesFiles ? "Delete the downloaded model files from this computer"
                                                    : "Remove this model from Orvane; its files stay where they are"},
                      {"dialogTitle", qtText(removal.title)},
                      {"message", qtText(removal.message)},
                      {"button", qtText(removal.button)}};
    }
    if (const auto job = downloads.downloadJob(variant->id); job && job->error)
      face["downloadError"] = qtText(*job->error);
    face["repoURL"] = qtText(CatalogKit::HFClient::pageURL(variant->hfRepo).value_or(""));
  }
  face["chips"] = capabilityChipsFace(model.capabilities, bytes, model.paramsB);
  // An empty long description counts as none. The flag has to follow the same test as the text, or
  // the short description would be read as Markdown.
  const bool hasLong = model.longDescription && !model.longDescription->empty();
  face["description"] = qtText(hasLong ? *model.longDescription : model.shortDescription);
  face["descriptionIsMarkdown"] = hasLong;
  return face;
}

// The total is the fit's own figure and not a sum of the rows above it, so regrouping rows leaves
// it unchanged. The GPU budget below it is a limit to compare with, not a part of it.
QVariantMap fitBreakdownFace(const CatalogKit::PreDownloadFit& fit) {
  const auto& b = fit.result.breakdown;
  using OrvaneCore::ByteSize::formatBinary;
  auto row = [](std::string label, std::uint64_t bytes) {
    return QVariantMap{{"label", qtText(label)}, {"value", qtText(formatBinary(bytes))}};
  };
  auto sum = [](std::initializer_list<std::uint64_t> parts) {
    std::uint64_t total = 0;
    // Tests before adding, because an unsigned sum would wrap round to a small number. With a
    // total 5 below the maximum and a part of 10, the test holds and the sum stays at the maximum.
    for (auto part : parts) total = total > UINT64_MAX - part ? UINT64_MAX : total + part;
    return total;
  };
  const QVariantList rows{
      row("Model", sum({b.weightsBytes, b.mmprojBytes})),
      row("Context (" + groupedInteger(fit.contextTokens) + " tokens, KV " +
              std::string(OrvaneCore::rawValue(fit.kvQuant)) + ")",
          b.kvBytes),
      row("Engine and scratch", sum({b.computeBytes, b.engineBytes, b.visionEncoderBytes})),
      QVariantMap{{"label", "-"}, {"value", ""}},
      row("Total", fit.result.totalBytes),
      row("GPU budget", b.gpuBudgetBytes),
  };
  return {{"rows", rows},
          {"roughNote", fit.isRoughEstimate ? "Rough estimate: this model's architecture isn't known yet." : ""}};
}

}  // namespace OrvaneViews
