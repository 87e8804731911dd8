/*
 * Decides which single action a model variant offers and carries it out. The face is built by the
 * first matching case: a library model, then a download job, then a needed engine update, then a
 * plain download. A press builds the same face again and acts on its kind, so drawing and pressing
 * follow one set of rules. No choice is stored here; everything comes from the app state, the
 * downloads flow and the caller's input.
 */
#include <Orvane/Views/models/VariantAction.hpp>

#include <conc/Task.hpp>
#include <OrvaneCore/text/ByteSize.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/downloads/EngineUpdates.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>

namespace OrvaneViews {

using CatalogKit::EngineSupportStatus;

namespace {

std::string engineName(const CatalogKit::CatalogueVariant& variant) {
  if (variant.engine == "llama.cpp") return "llama.cpp";
  if (variant.engine == "mlx") return "MLX";
  return "";
}

}  // namespace

// A given support verdict wins outright, even over the model's architecture. Without one, a
// missing model or engine ID answers false, so the variant falls through to the download case. A
// model without an architecture is still looked up, with an empty name.
bool variantNeedsEngineUpdate(const Orvane::AppState& state, const VariantActionInput& input) {
  if (input.support) return *input.support == EngineSupportStatus::needsEngineUpdate;
  if (!input.model) return false;
  const auto engine = input.variant.engineID();
  if (!engine) return false;
  std::optional<std::string> name;
  if (input.model->architecture) name = input.model->architecture->archName(*engine);
  return state.models.engineSupport().status(*engine, name) == EngineSupportStatus::needsEngineUpdate;
}

std::string variantSizeText(const CatalogKit::CatalogueVariant& variant) {
  const std::string size = OrvaneCore::ByteSize::format(variant.totalBytes());
  return variant.id.starts_with("hf:") ? size : "about " + size;
}

// The order of the cases matters: a variant already in the library shows Loaded or Load even if a
// job for it exists, and a job hides the engine update and download cases.
QVariantMap variantActionFace(const Orvane::AppState& state, const Orvane::DownloadsFlow& downloads,
                              const VariantActionInput& input) {
  const QString size = input.compact ? "small" : "regular";
  QVariantMap face{{"controlSize", size}, {"enabled", true}, {"help", ""}, {"symbol", ""}, {"canChat", false}};
  if (const auto local = state.libraryModel(input.variant.id)) {
    const bool canChat = local->capabilities.servesChat();
    face["canChat"] = canChat;
    if (state.isLoaded(*local)) {
      face["kind"] = "loaded";
      face["title"] = "Loaded";
      face["symbol"] = "checkmark.circle.fill";
      return face;
    }
    face["kind"] = "load";
    face["title"] = "Load";
    // Any model being loaded disables Load here, not just this variant's.
    face["enabled"] = !anyModelLoading(state);
    face["help"] = canChat ? "Load this model and start chatting"
                           : "Load this model for document search and the API server (it can't chat)";
    return face;
  }
  if (const auto job = downloads.downloadJob(input.variant.id)) {
    const auto& all = state.downloads.downloadProgress();
    // A job may have no live progress entry; the status face then gets a null pointer and has only
    // the job to go by.
    const auto live = all.find(job->id);
    face["kind"] = "status";
    face["status"] = downloadStatusFace(*job, live == all.end() ? nullptr : &live->second, input.compact);
    return face;
  }
  if (variantNeedsEngineUpdate(state, input)) {
    face["kind"] = "engineUpdate";
    face["title"] = "Check for Engine Update";
    face["symbol"] = "arrow.triangle.2.circlepath";
    // Disabled while engine network activity is under way, so a second press can't start another
    // check meanwhile.
    face["enabled"] = !state.downloads.networkActivity().contains(Orvane::NetworkActivity::engines);
    face["help"] = QString::fromStdString("This model's architecture needs a newer " + engineName(input.variant) +
                                          " engine. Check for an engine update.");
    return face;
  }
  // An unset fit compares unequal to tooBig, so an unknown fit doesn't block the download.
  const bool tooBig = input.fit == FitKit::FitLabel::tooBig;
  face["kind"] = "download";
  face["title"] = QString::fromStdString("Download " + variantSizeText(input.variant));
  face["symbol"] = "arrow.down";
  face["enabled"] = !tooBig && state.downloadManager() != nullptr;
  face["help"] =
      tooBig ? "This model needs more memory than this computer has." : "Download this model to this computer";
  return face;
}

void pressVariantAction(Orvane::AppState& state, Orvane::LoadRoad& loading, Orvane::EngineUpdates& engines,
                        Orvane::DownloadsFlow& downloads, const VariantActionInput& input) {
  // Worked out anew rather than taken from the drawn face, because the state may have changed
  // since; a Load button drawn before another load began does nothing here.
  const QVariantMap face = variantActionFace(state, downloads, input);
  if (!face.value("enabled").toBool()) return;
  // Loaded and status faces are enabled too, but match no branch below, so pressing them has no
  // effect.
  const QString kind = face.value("kind").toString();
  if (kind == "load") {
    if (const auto local = state.libraryModel(input.variant.id)) loading.requestLoad(*local, face["canChat"].toBool());
  } else if (kind == "engineUpdate") {
    conc::spawn(state.mainExecutor(), engines.checkEngines(true));
  } else if (kind == "download") {
    downloads.startDownload(input.variant, input.model);
  }
}

}  // namespace OrvaneViews
