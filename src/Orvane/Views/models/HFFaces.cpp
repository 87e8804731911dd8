/*
 * Turns Hugging Face search results and repository details into plain maps for the views. A search
 * row is built from the summary alone, with a rough fit when the hardware is known. A repository
 * page goes further: hfRepoFace fills the header and notes, then asks hfGroupChoices for the file
 * groups, each paired with the variant it downloads and its fit, and makes a row of each. Both
 * kinds of row get their small-model note from the same helper. The functions keep nothing between
 * calls, so a change in the state shows only when a face is built again.
 */
#include <Orvane/Views/models/HFFaces.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>

#include <cstdio>

#include <AgentKit/agents/AgentModelProfile.hpp>
#include <CatalogKit/EngineSupport.hpp>
#include <CatalogKit/HFClient.hpp>
#include <FitKit/SpeedHint.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/text/ByteSize.hpp>

#include <QUrl>

#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/Views/models/VariantAction.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

using OrvaneCore::ByteSize::format;

namespace {

// Non-chat repositories count as embedding models; everything else as chat.
std::optional<std::string> smallNote(std::optional<std::uint64_t> bytes, std::optional<double> params, bool nonChat) {
  // A chat repository keeps the default capabilities. The two flags are changed together, so a
  // non-chat one is not judged as a chat model as well.
  OrvaneCore::ModelCapabilities capabilities;
  if (nonChat) {
    capabilities.chat = false;
    capabilities.embeddings = true;
  }
  std::optional<std::int64_t> weight;
  // The note takes a signed size. Capping at INT64_MAX first keeps a huge unsigned count from
  // turning negative in the cast.
  if (bytes) weight = static_cast<std::int64_t>(std::min<std::uint64_t>(*bytes, INT64_MAX));
  const auto note = AgentKit::AgentModelProfile::smallModelNote(weight, params, capabilities, true);
  if (!note) return std::nullopt;
  return std::string(*note);
}

// The first source that knows the length wins: the top level of the config, then its nested text
// config, then the GGUF details. A config without either length does not end the search, it falls
// through to the GGUF details.
std::optional<std::int64_t> maxContext(const CatalogKit::HFRepoDetail& detail,
                                       const std::optional<CatalogKit::HFModelConfig>& config) {
  if (config && config->maxPositionEmbeddings) return config->maxPositionEmbeddings;
  if (config && config->textConfig && config->textConfig->maxPositionEmbeddings)
    return config->textConfig->maxPositionEmbeddings;
  if (detail.gguf) return detail.gguf->contextLength;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hfDatesText(const CatalogKit::HFModelSummary& repo,
                                       std::chrono::system_clock::time_point now) {
  std::string text;
  if (repo.createdAt) text = "Released " + relativeDateText(*repo.createdAt, now);
  // An update counts only when it came more than 86,400 seconds after the creation. A repository
  // changed exactly one day later shows its release alone; one second more adds the update.
  // Without a creation date the update is shown whatever its age.
  if (repo.lastModified && (!repo.createdAt || *repo.lastModified - *repo.createdAt > std::chrono::seconds(86'400))) {
    // The word is capitalised only when it opens the line; after a release date it follows the
    // separator in lower case.
    text += text.empty() ? "Updated " : std::string(middleDot) + "updated ";
    text += relativeDateText(*repo.lastModified, now);
  }
  // With neither date there is no text at all, which the search row turns into an empty string.
  if (text.empty()) return std::nullopt;
  return text;
}

std::string hfEmptyTitle(const std::string& query) {
  return query.empty() ? "No models found" : "No results for \u201C" + query + "\u201D";
}

QVariantMap hfSearchRowFace(const CatalogKit::HFModelSummary& repo, bool mlx,
                            const HardwareKit::HardwareSnapshot* hardware, std::chrono::system_clock::time_point now) {
  QVariantMap row{
      {"id", qtText(repo.id)},
      {"gated", repo.gated != CatalogKit::HFGated::open},
      {"smallNote",
       qtText(
           smallNote(repo.safetensorsBytes, CatalogKit::HFModelName::paramsB(repo.id), repo.isNonChat()).value_or(""))},
      {"counts",
       qtText(groupedInteger(repo.downloads) + " downloads" + middleDot + groupedInteger(repo.likes) + " likes")},
      {"dates", qtText(hfDatesText(repo, now).value_or(""))},
      {"fit", ""},
      {"fitTooltip", ""}};
  // Without hardware, or when no estimate can be made, both fit fields keep the empty strings set
  // above, so the keys are present either way.
  if (hardware)
    if (const auto fit = CatalogKit::HFFit::roughEstimate(repo, mlx, *hardware)) {
      row["fit"] = fitBadgeName(fit->result.label);
      row["fitTooltip"] = qtText(std::string("Rough estimate for the ") + (mlx ? "repo's weights" : "Q4_K_M file") +
                                 " on this computer. Open the repo for an exact fit per file.");
    }
  return row;
}

std::vector<HFGroupChoice> hfGroupChoices(const Orvane::AppState& state, const std::string& repo, bool mlx,
                                          const CatalogKit::HFRepoDetail& detail,
                                          const std::optional<CatalogKit::HFModelConfig>& config) {
  std::vector<CatalogKit::HFFileGroup> groups;
  std::optional<CatalogKit::HFSibling> projector;
  // An MLX repository gives one group at most, as its files belong together. A GGUF repository can
  // give several models to choose from, and its projectors are taken out of the list so that they
  // are not offered as models.
  if (mlx) {
    if (auto group = CatalogKit::HFFileGrouper::mlxGroup(detail)) groups.push_back(std::move(*group));
  } else {
    auto grouped = CatalogKit::HFFileGrouper::groupGGUF(detail.siblings);
    groups = std::move(grouped.models);
    projector = CatalogKit::HFFileGrouper::preferredProjector(grouped.projectors);
  }
  std::vector<HFGroupChoice> choices;
  // Before the hardware is known the fits are worked out against an empty snapshot, so the groups
  // can still be listed.
  const auto hardware = state.hardware() ? *state.hardware() : HardwareKit::HardwareSnapshot{};
  for (auto& group : groups) {
    // The variant and the fit both read the group, so they must be made before the group is moved
    // into the choice below.
    auto variant = CatalogKit::HFFileGrouper::variant(repo, group, projector);
    auto fit = CatalogKit::HFFit::estimate(group, detail, config, hardware, projector, 0);
    choices.push_back({std::move(group), std::move(variant), std::move(fit)});
  }
  return choices;
}

QVariantMap hfRepoFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads, const std::string& repo,
                       bool mlx, const CatalogKit::HFRepoDetail& detail,
                       const std::optional<CatalogKit::HFModelConfig>& config) {
  const auto engine = mlx ? OrvaneCore::EngineID::mlx : OrvaneCore::EngineID::llamaCpp;
  // The support status belongs to the repository, not to a file: it is asked once, then used for
  // the engine note and for the action of each complete group.
  const auto support = state.models.engineSupport().status(detail, engine);
  std::optional<std::string> architecture;
  if (mlx && detail.config) architecture = detail.config->modelType;
  if (!mlx && detail.gguf) architecture = detail.gguf->architecture;
  QString licenceLink;
  if (detail.licenceLink) {
    // A licence link may be a bare file name. "LICENSE" parses as a valid relative address but has
    // no scheme, so it leaves the link empty; only an address with a scheme is passed on.
    const QUrl url(qtText(*detail.licenceLink), QUrl::StrictMode);
    if (url.isValid() && !url.scheme().isEmpty()) licenceLink = url.toString();
  }
  const auto context = maxContext(detail, config);
  // Texts that do not apply are set to empty strings rather than left out, so the view can read
  // these keys without checking for them. The groups are added last, once their rows are built.
  QVariantMap face{
      {"title", qtText(repo)},
      {"licence", qtText(detail.licence.value_or(""))},
      {"licenceLink", licenceLink},
      {"architecture", qtText(architecture.value_or(""))},
      {"maxContext", context ? qtText(groupedInteger(*context) + " max context") : QString()},
      {"pageURL", qtText(CatalogKit::HFClient::pageURL(repo).value_or(""))},
      {"gatedNote", detail.gated != CatalogKit::HFGated::open
                        ? "Gated model: accept its licence on Hugging Face and add a token in Settings \u2192 Hugging "
                          "Face."
                        : ""},
      {"engineNote", support == CatalogKit::EngineSupportStatus::needsEngineUpdate
                         ? qtText("This model's architecture (" + architecture.value_or("") + ") needs a newer " +
                                  (mlx ? "MLX" : "llama.cpp") + " engine.")
                         : QString()},
      {"projectorNote", ""},
      {"emptyText", ""}};
  if (!mlx) {
    // This is the same choice from the same files as in hfGroupChoices, so the note names the
    // projector the variants were made with.
    const auto projector =
        CatalogKit::HFFileGrouper::preferredProjector(CatalogKit::HFFileGrouper::groupGGUF(detail.siblings).projectors);
    if (projector)
      face["projectorNote"] = qtText("Vision projector " + projector->path + " (" +
                                     format(projector->size.value_or(0)) + ") is downloaded with the model.");
  }
  // A stated parameter total is preferred, in billions: 7,000,000,000 becomes 7.0. A missing or
  // zero total falls back to the count read from the repository's name.
  const std::optional<double> params = detail.gguf && detail.gguf->total && *detail.gguf->total > 0
                                           ? std::optional(static_cast<double>(*detail.gguf->total) / 1e9)
                                           : CatalogKit::HFModelName::paramsB(detail.id);
  // Worked out once from the name and tags, as it holds for all the groups below.
  const bool nonChat = CatalogKit::HFModelName::isNonChat(detail.id, detail.tags);
  QVariantList rows;
  for (const auto& choice : hfGroupChoices(state, repo, mlx, detail, config)) {
    const auto& group = choice.group;
    QVariantList facts;
    // Each fact is a small map, so the view can draw a warning differently from a plain fact. The
    // order of the calls below is the order shown.
    auto fact = [&](std::string text, bool warning = false) {
      facts.push_back(QVariantMap{{"text", qtText(text)}, {"warning", warning}});
    };
    if (group.quant) fact(*group.quant);
    fact(format(group.totalBytes()));
    char count[32];
    // 32 characters hold any 64-bit number with its sign and end mark, so the count is never cut
    // short.
    std::snprintf(count, sizeof count, "%lld", static_cast<long long>(group.files.size()));
    if (group.isMLX()) fact("MLX" + std::string(middleDot) + count + " files");
    if (group.isSharded()) fact(std::string(count) + " parts");
    // An incomplete group is still listed, with this fact marked as a warning, so the user can see
    // why it has no action.
    if (!group.isComplete) fact(group.isMLX() ? "incomplete snapshot" : "incomplete split", true);
    fact(groupedInteger(choice.fit.contextTokens) + " ctx");
    if (const auto speed = FitKit::SpeedHint::text(choice.fit.tokensPerSecond)) fact(*speed);
    if (choice.fit.isRoughEstimate) fact("rough estimate");
    QVariantMap row{{"id", qtText(group.id)},
                    {"variantID", qtText(choice.variant.id)},
                    {"name", qtText(group.displayName())},
                    {"facts", facts},
                    {"smallNote", qtText(smallNote(group.weightsBytes(), params, nonChat).value_or(""))},
                    {"fit", fitBadgeName(choice.fit.result.label)},
                    {"fitTooltip", qtText(choice.fit.result.explanation)}};
    // Only a complete group gets the action key, so a set with files lacking cannot be started
    // from its row. The view has to allow for the key being absent.
    if (group.isComplete)
      row["action"] =
          variantActionFace(state, downloads, {choice.variant, std::nullopt, choice.fit.result.label, true, support});
    rows.push_back(row);
  }
  // Tested on the finished rows, so the text appears only when no group was found; incomplete
  // groups count as found.
  if (rows.isEmpty())
    face["emptyText"] = mlx ? "No MLX weights (config.json and .safetensors) in this repository."
                            : "No GGUF model files in this repository.";
  face["groups"] = rows;
  return face;
}

}  // namespace OrvaneViews
