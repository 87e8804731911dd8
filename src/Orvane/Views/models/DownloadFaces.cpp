/*
 * Turns download jobs, their live progress and engine installs into maps and texts for the views,
 * without changing any of them. downloadsListFace orders jobs and installs and builds a row for
 * each; a job's row looks up its live progress and takes fraction, status line and small-model
 * note from the functions above it. downloadStatusFace is the shorter form for one job, with the
 * live progress handed in. Live figures go before the job's stored ones where both are used, and a
 * null live pointer means that there are none. Buttons are described by action names; nothing here
 * carries them out.
 */
#include <Orvane/Views/models/DownloadFaces.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <AgentKit/agents/AgentModelProfile.hpp>
#include <CatalogKit/HFModelSummary.hpp>
#include <OrvaneCore/text/ByteSize.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/library/LibraryFlow.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/Views/qt/QtText.hpp>

namespace OrvaneViews {

using DownloadKit::DownloadJob;
using DownloadKit::DownloadProgress;
using DownloadKit::DownloadState;
using OrvaneCore::ByteSize::format;

namespace {

// Callers rule out an expected size of zero before the division. The cap keeps a bar within its
// width when more arrives than was announced: 120 of 100 bytes gives 1.0, not 1.2.
double cappedRatio(std::uint64_t received, std::uint64_t expected) {
  return std::min(1.0, static_cast<double>(received) / static_cast<double>(expected));
}

// An unknown or zero size gives 0, an empty bar.
double jobFraction(const DownloadJob& job) {
  if (job.expectedBytes && *job.expectedBytes != 0) return cappedRatio(job.receivedBytes, *job.expectedBytes);
  return 0;
}

// Limits the count to the largest signed value first, because a bare cast would turn a bigger one
// negative, and a huge model would then pass for a tiny one.
std::int64_t signedBytes(std::uint64_t bytes) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max()));
}

// Null when the job has no live record. Otherwise the pointer leads into the map's own entry, so
// use it while building one face and don't keep it.
const DownloadProgress* liveProgress(const Orvane::AppState& state, const DownloadJob& job) {
  const auto& all = state.downloads.downloadProgress();
  const auto found = all.find(job.id);
  return found == all.end() ? nullptr : &found->second;
}

QVariantMap button(const char* title, const char* action, const char* kind, bool enabled, const char* help = "") {
  return {{"title", title}, {"action", action}, {"kind", kind}, {"enabled", enabled}, {"help", help}};
}

}  // namespace

// True for whichever model is loading, not a given one; downloadRowFace uses it to disable Load on
// the rows of finished downloads. No status counts as not loading.
bool anyModelLoading(const Orvane::AppState& state) {
  const auto& status = state.status.status();
  return status && std::holds_alternative<Orvane::StatusItem::Loading>(status->value);
}

const char* fitBadgeName(FitKit::FitLabel label) {
  // Indexed by the label's number, so the names must stand in the order of FitLabel's values, and
  // a new label needs a name here or the index runs past the array.
  static const char* names[] = {"runsGreat", "runsOK", "tight", "tooBig"};
  return names[static_cast<int>(label)];
}

// Received and expected bytes come from the same source and are never mixed: live 300 of 400 gives
// 0.75 even if the job still has 200 stored. Live progress without a size is passed over for the
// job's own pair.
double downloadFraction(const DownloadJob& job, const DownloadProgress* live) {
  if (live && live->expectedBytes && *live->expectedBytes != 0)
    return cappedRatio(live->receivedBytes, *live->expectedBytes);
  return jobFraction(job);
}

QVariantMap downloadStatusFace(const DownloadJob& job, const DownloadProgress* live, bool compact) {
  // Every key but "kind" has a default here; each case of the switch has to set that one itself.
  QVariantMap face{{"jobID", qtText(job.id)},
                   {"barWidth", compact ? 60 : 100},
                   {"barFill", "green"},
                   {"buttonSize", compact ? "small" : "regular"},
                   {"text", ""},
                   {"help", ""},
                   {"button", ""},
                   {"buttonTitle", ""},
                   {"fraction", 0.0},
                   {"percent", ""}};
  switch (job.state) {
    case DownloadState::queued:
      face["kind"] = "waiting";
      face["text"] = "Waiting\u2026";
      break;
    case DownloadState::verifying:
      face["kind"] = "checking";
      face["text"] = "Checking\u2026";
      break;
    case DownloadState::running:
    case DownloadState::done: {
      const double fraction = downloadFraction(job, live);
      face["kind"] = "progress";
      face["fraction"] = fraction;
      face["percent"] = qtText(percentText(fraction));
      face["button"] = "pause";
      face["buttonTitle"] = "Pause";
      break;
    }
    case DownloadState::paused:
      face["kind"] = "paused";
      // Uses the bytes stored in the job, not live progress, even when the caller hands some in.
      face["fraction"] = jobFraction(job);
      face["barFill"] = "yellow";
      // The compact form drops this text because bar and button already tell the state. Waiting
      // and checking keep theirs in both forms, having no button or percentage to show instead.
      if (!compact) face["text"] = "Paused";
      face["button"] = "resume";
      face["buttonTitle"] = "Resume";
      break;
    case DownloadState::failed: {
      face["kind"] = "failed";
      // The help carries the error in both forms, so the compact one, which leaves out the text,
      // still gives the reason.
      face["help"] = qtText(job.error.value_or("The download failed."));
      if (!compact) face["text"] = job.error ? qtText("Failed: " + *job.error) : QString("Failed");
      face["button"] = "retry";
      face["buttonTitle"] = "Retry";
      break;
    }
  }
  return face;
}

std::optional<std::string> chipsSmallNote(const OrvaneCore::ModelCapabilities& capabilities,
                                          std::optional<std::uint64_t> downloadBytes, std::optional<double> paramsB) {
  // An unknown size is passed on as none and not as zero bytes, which would count as a very small
  // model.
  std::optional<std::int64_t> bytes;
  if (downloadBytes) bytes = signedBytes(*downloadBytes);
  const auto note =
      AgentKit::AgentModelProfile::smallModelNote(bytes, paramsB, capabilities.coding || capabilities.toolCalling);
  if (!note) return std::nullopt;
  return std::string(*note);
}

QVariantList capabilityChips(const OrvaneCore::ModelCapabilities& c) {
  struct Row {
    bool set;
    const char* title;
    const char* symbol;
    const char* tint;
  };
  // The chips appear in the order of these rows, unlike capabilitySummary, which sorts its labels.
  // Chat has no chip. A tint is either a hex colour or the word "card", so whoever reads it must
  // accept both.
  const Row rows[] = {
      {c.coding, "Coding", "chevron.left.forwardslash.chevron.right", "#5FA7FF"},
      {c.toolCalling, "Tools", "wrench.and.screwdriver", "#FF9845"},
      {c.vision, "Sees images", "eye", "#FF9DEA"},
      {c.documents, "Documents", "doc.text", "#BDEB58"},
      {c.reasoning, "Reasoning", "brain", "#33E78C"},
      {c.embeddings, "Embeddings", "point.3.connected.trianglepath.dotted", "card"},
      {c.rerank, "Reranking", "arrow.up.arrow.down", "card"},
  };
  QVariantList chips;
  for (const auto& row : rows)
    if (row.set) chips.push_back(QVariantMap{{"title", row.title}, {"symbol", row.symbol}, {"tint", row.tint}});
  return chips;
}

QVariantMap capabilityChipsFace(const OrvaneCore::ModelCapabilities& capabilities,
                                std::optional<std::uint64_t> downloadBytes, std::optional<double> paramsB) {
  return {{"chips", capabilityChips(capabilities)},
          {"smallNote", qtText(chipsSmallNote(capabilities, downloadBytes, paramsB).value_or(""))}};
}

// Gathers capabilities, parameter count and weight size from the best source at hand, then asks
// for the note. Capabilities come from the catalogue model, else from the registration, else they
// stay at their defaults.
std::optional<std::string> smallForCodingNote(const Orvane::AppState& state, const Orvane::LibraryFlow& library,
                                              const DownloadKit::DownloadRequest& request) {
  OrvaneCore::ModelCapabilities capabilities;
  std::optional<double> params;
  std::optional<CatalogKit::CatalogueModel> model;
  if (request.registration.catalogueModelID) model = library.catalogueModel(*request.registration.catalogueModelID);
  if (model) {
    capabilities = model->capabilities;
    params = model->paramsB;
  } else if (request.registration.capabilities) {
    capabilities = *request.registration.capabilities;
  }
  // Tried also for a catalogue model that states no parameter count. The display name goes before
  // the repository name, and a count already found is never replaced.
  if (!params) params = CatalogKit::HFModelName::paramsB(request.displayName);
  if (!params && request.hfRepo) params = CatalogKit::HFModelName::paramsB(*request.hfRepo);
  // Projector files are left out, so 4 GB of weights with a 1 GB projector count as 4 GB. The sum
  // stops at the maximum instead of wrapping to a small number.
  std::uint64_t weights = 0;
  for (const auto& file : request.files)
    if (!file.isProjector) weights = weights > UINT64_MAX - file.sizeBytes ? UINT64_MAX : weights + file.sizeBytes;
  const auto note = AgentKit::AgentModelProfile::smallModelNote(signedBytes(weights), params, capabilities,
                                                                state.settings().isPowerMode());
  if (!note) return std::nullopt;
  return std::string(*note);
}

std::string downloadStatusLine(const DownloadJob& job, const DownloadProgress* live) {
  const std::uint64_t total = job.request.totalBytes();
  switch (job.state) {
    case DownloadState::queued: return "Waiting" + std::string(middleDot) + format(total);
    case DownloadState::running: {
      // Unlike in downloadFraction, the two figures are chosen one by one: live progress without a
      // size still gives the received bytes, set against the request's total.
      const std::uint64_t received = live ? live->receivedBytes : job.receivedBytes;
      const std::uint64_t expected = live && live->expectedBytes ? *live->expectedBytes : total;
      std::string line = format(received) + " of " + format(expected);
      // A speed that is not a finite positive number gives neither the speed
      // nor the time left.
      const bool hasSpeed =
          live && live->bytesPerSecond && std::isfinite(*live->bytesPerSecond) && *live->bytesPerSecond > 0;
      if (hasSpeed) {
        // The cap lies just below the largest 64-bit unsigned value, about 1.84e19; converting a
        // double beyond that range to an integer is undefined.
        const double speed = std::min(*live->bytesPerSecond, 1.8e19);
        line += middleDot + format(static_cast<std::uint64_t>(speed)) + "/s";
        // The check comes before the subtraction, which would wrap to a huge number if more had
        // arrived than expected. With 1000 bytes expected, 400 received and 200 a second, 3
        // seconds are left.
        if (live->expectedBytes && *live->expectedBytes >= live->receivedBytes) {
          const double left = static_cast<double>(*live->expectedBytes - live->receivedBytes) / speed;
          line += middleDot + timeLeftText(left) + " left";
        }
      }
      // currentFile counts from 0, so the first of three reads "file 1 of 3". A single file gets
      // no count.
      if (job.request.files.size() > 1)
        line += middleDot + std::string("file ") + std::to_string(job.currentFile + 1) + " of " +
                std::to_string(job.request.files.size());
      // A job can hold an error while it is still running; it is added to the line and doesn't
      // replace the figures.
      if (job.error) line += middleDot + *job.error;
      return line;
    }
    case DownloadState::paused:
      return "Paused" + std::string(middleDot) + format(job.receivedBytes) + " of " + format(total);
    case DownloadState::verifying: return "Checking the download\u2026";
    case DownloadState::done: return "Done" + std::string(middleDot) + format(total);
    case DownloadState::failed: return job.error.value_or("The download failed.");
  }
  // Reached only by a state value outside the cases above.
  return {};
}

QVariantMap downloadRowFace(const Orvane::AppState& state, const Orvane::LibraryFlow& library, const DownloadJob& job) {
  const auto* live = liveProgress(state, job);
  // Symbol and fill start as a queued job's; the cases change just what differs, so running and
  // verifying keep the blue fill.
  const char* symbol = "clock";
  const char* fill = "blue";
  QVariantList buttons;
  const char* cancel = "Stop this download and delete the partly downloaded files";
  bool loaded = false;
  switch (job.state) {
    case DownloadState::queued:
    case DownloadState::running:
      symbol = job.state == DownloadState::queued ? "clock" : "arrow.down.circle";
      buttons = {button("Pause", "pause", "secondary", true),
                 button("Cancel\u2026", "confirmCancel", "secondary", true, cancel)};
      break;
    case DownloadState::paused:
      symbol = "pause.circle";
      fill = "yellow";
      buttons = {button("Resume", "resume", "secondary", true),
                 button("Cancel\u2026", "confirmCancel", "secondary", true, cancel)};
      break;
    case DownloadState::verifying:
      symbol = "checkmark.shield";
      // Pause stays in the row but is disabled, as checking can't be paused from here, while
      // Cancel still works.
      buttons = {button("Pause", "pause", "secondary", false),
                 button("Cancel\u2026", "confirmCancel", "secondary", true, cancel)};
      break;
    case DownloadState::done: {
      symbol = "checkmark.circle.fill";
      fill = "green";
      // A finished download has three outcomes: no library model gives no button, a loaded model
      // gives no button but sets "loaded", and one not loaded gets Load.
      if (const auto model = state.libraryModel(job.localModelID)) {
        if (state.isLoaded(*model)) {
          loaded = true;
        } else {
          const bool canChat = model->capabilities.servesChat();
          buttons = {button("Load", "load", "primary", !anyModelLoading(state),
                            canChat ? "Load this model and start chatting"
                                    : "Load this model for document search and the API server (it can't chat)")};
        }
      }
      break;
    }
    case DownloadState::failed:
      symbol = "exclamationmark.triangle.fill";
      fill = "orange";
      // Retry uses the action "resume" here, while downloadStatusFace calls it "retry", so a
      // handler that serves both faces must know both names. Remove shares "confirmCancel" with
      // Cancel; the texts at the end tell the two apart.
      buttons = {button("Retry", "resume", "primary", true),
                 button("Remove\u2026", "confirmCancel", "secondary", true,
                        "Remove this failed download from the list and delete its partly downloaded files")};
      break;
  }
  const bool failed = job.state == DownloadState::failed;
  const bool showsBar = job.state != DownloadState::done && !failed;
  const std::string& name = job.request.displayName;
  // The confirmation texts are filled in for every state, also where no button opens the dialog.
  // They depend on "failed" alone, so a new state would get the Cancel wording.
  return {
      {"id", qtText(job.id)},
      {"title", qtText(name)},
      {"smallNote", qtText(smallForCodingNote(state, library, job.request).value_or(""))},
      {"symbol", symbol},
      {"symbolFill", fill},
      {"showsBar", showsBar},
      {"barFill", job.state == DownloadState::paused ? "yellow" : "green"},
      {"fraction", downloadFraction(job, live)},
      {"statusLine", qtText(downloadStatusLine(job, live))},
      {"failed", failed},
      {"buttons", buttons},
      {"loaded", loaded},
      {"confirmTitle", qtText((failed ? "Remove the download of " : "Cancel downloading ") + name + "?")},
      {"confirmMessage", failed ? "The partly downloaded files are deleted, so Retry can't pick up where it stopped."
                                : "The partly downloaded files are deleted."},
      {"confirmButton", failed ? "Remove Download" : "Cancel Download"},
      {"keepButton", failed ? "" : "Keep Downloading"}};
}

QVariantMap engineInstallFace(const Orvane::EngineInstallProgress& progress) {
  const bool mlx = progress.engine == OrvaneCore::EngineID::mlx;
  // A total of zero gives an empty bar and keeps the division from running on zero.
  const double fraction = progress.totalBytes == 0 ? 0.0 : cappedRatio(progress.receivedBytes, progress.totalBytes);
  return {{"engine", mlx ? "mlx" : "llama.cpp"},
          {"title", qtText(std::string(mlx ? "MLX" : "llama.cpp") + " engine " + progress.version.description())},
          {"fraction", fraction},
          {"detail", qtText(format(progress.receivedBytes) + " of " + format(progress.totalBytes) +
                            " \u00B7 used from the next model load")}};
}

QVariantMap downloadsListFace(const Orvane::AppState& state, const Orvane::LibraryFlow& library) {
  // A copy, so sorting leaves the order of the jobs in the state alone.
  std::vector<DownloadJob> jobs = state.downloads.downloadJobs();
  // Newest first; the sort is stable so that jobs created at the same moment keep their order and
  // rows don't swap places between updates.
  std::ranges::stable_sort(jobs, [](const DownloadJob& a, const DownloadJob& b) { return a.createdAt > b.createdAt; });
  std::vector<Orvane::EngineInstallProgress> installs;
  for (const auto& [engine, progress] : state.models.engineInstallProgress()) installs.push_back(progress);
  // Sorted by the engine's raw name, so the rows don't depend on the order the map yields.
  std::ranges::sort(installs, [](const auto& a, const auto& b) {
    return OrvaneCore::rawValue(a.engine) < OrvaneCore::rawValue(b.engine);
  });
  QVariantList engineRows, jobRows;
  for (const auto& install : installs) engineRows.push_back(engineInstallFace(install));
  bool canClear = false;
  for (const auto& job : jobs) {
    jobRows.push_back(downloadRowFace(state, library, job));
    // One finished or failed job is enough. Paused jobs and engine installs don't count.
    canClear = canClear || job.state == DownloadState::done || job.state == DownloadState::failed;
  }
  // A missing download manager goes before the rest, even if there are jobs. "empty" needs both
  // lists empty, so an engine install alone still shows the list.
  const char* content = !state.downloadManager() ? "unavailable" : jobs.empty() && installs.empty() ? "empty" : "list";
  return {{"content", content}, {"canClearFinished", canClear}, {"engines", engineRows}, {"jobs", jobRows}};
}

}  // namespace OrvaneViews
