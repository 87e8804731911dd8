/*
 * Turns the application's root state into flat values that the strip's QML binds to, and turns its
 * clicks back into calls on that state and on the flows. A change in a followed registrar ends in
 * refresh(), which rebuilds the displayed values from scratch, compares them with the cached
 * members, stores them and emits changed() at most once. Changes of the root state or the settings
 * also run follow() first, because the server and the agent controllers come and go and have
 * registrars of their own. The actions don't touch the cached members: they change the state or
 * start a flow.
 */
#include <Orvane/Views/window/StatusStripModel.hpp>

#include <algorithm>
#include <map>

#include <QLocale>
#include <QDateTime>

#include <OrvaneCore/text/ByteSize.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/downloads/EngineUpdates.hpp>
#include <Orvane/loading/LoadRoad.hpp>
#include <Orvane/Views/qt/ErrorRecovery.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>

namespace OrvaneViews {

using Orvane::StatusItem;

namespace StatusTexts {

// Tests only for mlx, so a further EngineID value would read as llama.cpp until it gets a branch
// here.
std::string engineName(OrvaneCore::EngineID engine) {
  return engine == OrvaneCore::EngineID::mlx ? "MLX" : "llama.cpp";
}

// Only the loading phase reaches the code after the switch; the other two return their sentence at
// once and ignore the estimate.
std::string loadingText(const std::string& name, const EngineKit::LoadPhase& phase,
                        std::optional<std::int64_t> estimateSeconds) {
  using Kind = EngineKit::LoadPhase::Kind;
  switch (phase.kind) {
    case Kind::starting: return "Starting engine for " + name + "\u2026";
    case Kind::ready: return name + " is ready";
    case Kind::loading: break;
  }
  // duration_cast drops the fraction: with 12.9 s elapsed, an estimate of 30 and the name M, the
  // text is "Loading M… 12 s (usually about 30 s)".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(phase.elapsed).count();
  std::string text = "Loading " + name + "\u2026 " + std::to_string(seconds) + " s";
  if (estimateSeconds) text += " (usually about " + std::to_string(*estimateSeconds) + " s)";
  return text;
}

std::string rollbackText(OrvaneCore::EngineID engine, const std::string& version) {
  return "Models keep failing to load since the " + engineName(engine) + " engine was updated to " + version + ".";
}

namespace {

// Received over expected, capped at 1, as a whole percentage; 0 without a total.
std::int64_t percentage(std::uint64_t received, std::uint64_t total) {
  if (total == 0) return 0;
  // The cast truncates instead of rounding, so 999 of 1000 bytes gives 99 and an almost finished
  // transfer doesn't read as 100%. The cap covers a server that sends more than it announced.
  return static_cast<std::int64_t>(std::min(1.0, static_cast<double>(received) / static_cast<double>(total)) * 100);
}

}  // namespace

// The order of the lines is fixed: network activities, engine installs, running downloads, then
// the number of waiting ones. refresh() compares the joined text with the last one, so an order
// that varied between calls would count as a change.
std::vector<std::string> activityLines(const Orvane::AppState& state) {
  std::vector<std::string> lines;
  const auto& installs = state.models.engineInstallProgress();
  std::vector<std::string> kinds;
  for (const auto& [kind, count] : state.downloads.networkActivity()) {
    // An activity can stay in the map with a count of zero once its requests end; it gets no line.
    if (count <= 0) continue;
    switch (kind) {
      case Orvane::NetworkActivity::catalogue: kinds.push_back("Checking for new models\u2026"); break;
      case Orvane::NetworkActivity::huggingFace: kinds.push_back("Talking to Hugging Face\u2026"); break;
      case Orvane::NetworkActivity::engines:
        // While an engine is installing, its own line with version and percentage stands in for
        // the general check.
        if (installs.empty()) kinds.push_back("Checking for engine updates\u2026");
        break;
    }
  }
  // Sorts by the displayed text, so the order doesn't depend on how the activity counts are
  // iterated.
  std::sort(kinds.begin(), kinds.end());
  lines.insert(lines.end(), kinds.begin(), kinds.end());

  // Collected in a map to list the installs by the engine's raw name. The keys are views, so the
  // text rawValue() returns must outlive this map.
  std::map<std::string_view, std::string> installLines;
  for (const auto& [engine, progress] : installs) {
    installLines[OrvaneCore::rawValue(engine)] =
        "Updating " + engineName(engine) + " engine to " + progress.version.description() + " " +
        std::to_string(percentage(progress.receivedBytes, progress.totalBytes)) + "%";
  }
  for (auto& [engine, line] : installLines) lines.push_back(std::move(line));

  const auto& live = state.downloads.downloadProgress();
  std::int64_t queued = 0;
  // Queued jobs are only counted and running ones get a line each; a job in another state adds
  // nothing.
  for (const auto& job : state.downloads.downloadJobs()) {
    if (job.state == DownloadKit::DownloadState::queued) ++queued;
    if (job.state != DownloadKit::DownloadState::running) continue;
    std::string line = "Downloading " + job.request.displayName;
    const auto progress = live.find(job.id);
    // Live numbers win over those stored in the job. An expected size of zero counts as unknown,
    // so the job's own numbers are tried next, and without a usable size there the line has no
    // percentage. A job without live progress that stores 250 of 1000 bytes shows 25%.
    const bool liveSize =
        progress != live.end() && progress->second.expectedBytes && *progress->second.expectedBytes != 0;
    if (liveSize) {
      line += " " + std::to_string(percentage(progress->second.receivedBytes, *progress->second.expectedBytes)) + "%";
    } else if (job.expectedBytes && *job.expectedBytes != 0) {
      line += " " + std::to_string(percentage(job.receivedBytes, *job.expectedBytes)) + "%";
    }
    // The speed comes from live progress only. The test for a positive value also guards the cast
    // to an unsigned type below.
    if (progress != live.end() && progress->second.bytesPerSecond && *progress->second.bytesPerSecond > 0)
      line +=
          " at " + OrvaneCore::ByteSize::format(static_cast<std::uint64_t>(*progress->second.bytesPerSecond)) + "/s";
    lines.push_back(std::move(line));
  }
  if (queued > 0) lines.push_back(std::to_string(queued) + " waiting");
  return lines;
}

QString shortTime(std::chrono::system_clock::time_point date) {
  // Qt takes milliseconds since the Unix epoch and yields local time, so the result follows the
  // time zone as well as the locale.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(date.time_since_epoch()).count();
  return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms).time(), QLocale::ShortFormat);
}

QString recentErrorTitle(const Orvane::RecentError& entry) {
  return shortTime(entry.date) + QStringLiteral(" \u2014 ") + QString::fromStdString(entry.error.message()).left(70);
}

}  // namespace StatusTexts

StatusStripModel::StatusStripModel(Orvane::AppState& state, const RecoveryFlows& flows, QObject* parent)
    : QObject(parent), state_(state), flows_(flows) {
  // Made before bridge_, whose callback reaches others_ through follow().
  others_ = std::make_unique<FollowedBridges>([this] { refresh(); });
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()}, [this] {
        // Must come before refresh(): a server or agent that has just appeared has to be followed,
        // or its later changes would not reach the strip.
        follow();
        refresh();
      });
}

StatusStripModel::~StatusStripModel() = default;

// Builds the full list again on each call rather than adding to it, so a server or controller that
// has left the state is not in the new list.
void StatusStripModel::follow() {
  std::vector<Orvane::ObservationRegistrar*> registrars;
  if (const auto& server = state_.server()) registrars.push_back(&server->registrar());
  for (const auto& [id, controller] : state_.agents.agents()) registrars.push_back(&controller->registrar());
  others_->follow(registrars);
}

// Recent errors alone don't keep the strip open. serverText_ and showsShowDownloads_ need no test,
// since refresh() sets them only along with loadedModels_ and networkText_.
bool StatusStripModel::isEmpty() const {
  return statusKind_.isEmpty() && memoryNotice_.isEmpty() && downloadNote_.isEmpty() && !hasToast_ &&
         agentSessions_.isEmpty() && loadedModels_.isEmpty() && networkText_.isEmpty();
}

void StatusStripModel::refresh() {
  // These stay empty when there is no status or it matches none of the branches below; an empty
  // kind hides the status line. Only an error fills in a recovery title.
  QString kind, text, recovery;
  if (const auto& status = state_.status.status()) {
    if (const auto* loading = std::get_if<StatusItem::Loading>(&status->value)) {
      kind = "loading";
      text = QString::fromStdString(
          StatusTexts::loadingText(loading->name, loading->phase, state_.models.loadEstimateSeconds()));
    } else if (const auto* error = status->errorValue()) {
      kind = "error";
      text = QString::fromStdString(error->message());
      recovery = QString::fromStdString(std::string(error->recoveryTitle()));
    } else if (const auto* offer = std::get_if<StatusItem::RollbackOffer>(&status->value)) {
      kind = "rollback";
      text = QString::fromStdString(StatusTexts::rollbackText(offer->engine, offer->version.description()));
    }
  }
  const QString memory = QString::fromStdString(state_.models.memoryNotice().value_or(""));
  const auto note = flows_.downloads.upgradeDownloadNote();
  const QString downloadNote = note ? QString::fromStdString(note->second) : QString();
  const auto& toast = state_.status.toast();

  QVariantList recent;
  for (const auto& entry : state_.status.recentErrors()) {
    recent.push_back(QVariantMap{
        {"id", QString::fromStdString(entry.id.uuidString())},
        {"time", StatusTexts::shortTime(entry.date)},
        {"message", QString::fromStdString(entry.error.message())},
        {"recoveryTitle", QString::fromStdString(std::string(entry.error.recoveryTitle()))},
    });
  }

  QVariantList sessions;
  bool runsCommand = false;
  for (const auto& [id, controller] : state_.agents.agents()) {
    // Idle controllers stay in the map but get no row, and they don't count towards the stop
    // button either.
    if (!controller->isRunning()) continue;
    const auto folder = controller->root.url().filename().string();
    const std::string lead = controller->pending() ? "Waiting for you in " : "Agent working in ";
    sessions.push_back(QVariantMap{{"threadID", QString::fromStdString(controller->threadID.uuidString())},
                                   {"text", QString::fromStdString(lead + folder)}});
    controller->calls();
    if (controller->isRunningCommand()) runsCommand = true;
  }

  const auto& server = state_.server();
  std::optional<std::int64_t> port;
  if (server) {
    // The port is set only in the Running state, so a server that exists but isn't running counts
    // as absent below.
    if (const auto* running = std::get_if<APIServerKit::APIServer::Running>(&server->state())) port = running->port;
  }
  QVariantList chips;
  const auto& loaded = state_.models.loadedModels();
  // A single model is listed only while the server runs; two or more are listed regardless. One
  // model and no server gives no chips, one model and port 8080 gives one chip and "API on :8080",
  // and a running server with no model shows neither.
  if (loaded.size() >= 2 || (loaded.size() == 1 && port)) {
    const auto chat = state_.loadedChatModel();
    for (const auto& model : loaded) {
      const bool isChat = chat && chat->request.modelID == model.request.modelID;
      chips.push_back(QVariantMap{{"id", QString::fromStdString(model.request.modelID.rawValue())},
                                  {"name", QString::fromStdString(state_.modelDisplayName(model.request.modelID))},
                                  {"isChat", isChat}});
    }
  }
  const QString serverText = !chips.isEmpty() && port ? QStringLiteral("API on :%1").arg(*port) : QString();

  QStringList lines;
  for (const auto& line : StatusTexts::activityLines(state_)) lines.push_back(QString::fromStdString(line));
  const QString network = lines.join(QStringLiteral(" \u00b7 "));
  const auto& screen = state_.chats.screen();
  const bool onDownloads = screen && screen->kind == Orvane::SidebarItem::Kind::downloads;
  // The button needs both network text and an unfinished download, and it is left out when the
  // downloads screen is already open.
  const bool showDownloads = !network.isEmpty() && state_.unfinishedDownloadCount() >= 1 && !onDownloads;

  // Has to be worked out before the assignments below, while the members still hold the previous
  // values. The toast's message and undo are compared only when there is a toast; its
  // disappearance is caught by hasToast_.
  const bool differs = kind != statusKind_ || text != statusText_ || recovery != recoveryTitle_ ||
                       memory != memoryNotice_ || downloadNote != downloadNote_ || toast.has_value() != hasToast_ ||
                       (toast && (QString::fromStdString(toast->message) != toastMessage_ ||
                                  static_cast<bool>(toast->undo) != toastHasUndo_)) ||
                       recent != recentErrors_ || sessions != agentSessions_ || runsCommand != showsStopCommand_ ||
                       chips != loadedModels_ || serverText != serverText_ || network != networkText_ ||
                       showDownloads != showsShowDownloads_;
  statusKind_ = kind;
  statusText_ = text;
  recoveryTitle_ = recovery;
  memoryNotice_ = memory;
  downloadNote_ = downloadNote;
  hasToast_ = toast.has_value();
  toastMessage_ = toast ? QString::fromStdString(toast->message) : QString();
  toastHasUndo_ = toast && static_cast<bool>(toast->undo);
  recentErrors_ = recent;
  agentSessions_ = sessions;
  showsStopCommand_ = runsCommand;
  loadedModels_ = chips;
  serverText_ = serverText;
  networkText_ = network;
  showsShowDownloads_ = showDownloads;
  // One signal serves all the properties and comes after the last assignment, so QML never reads a
  // mix of old and new values.
  if (differs) Q_EMIT changed();
}

void StatusStripModel::dismissStatus() { clearErrorStatus(state_); }

void StatusStripModel::performRecovery() {
  const auto& status = state_.status.status();
  if (!status || !status->errorValue()) return;
  // A copy, because the recovery may replace or clear the status that errorValue() points into.
  const auto error = *status->errorValue();
  // The qualification is needed: inside the class, the plain name finds this member, which takes
  // no arguments.
  OrvaneViews::performRecovery(error.recovery(), error, state_, flows_);
}

void StatusStripModel::copyDetails() {
  const auto& status = state_.status.status();
  if (status && status->errorValue()) copyErrorDetails(*status->errorValue());
}

void StatusStripModel::rollBack() {
  const auto& status = state_.status.status();
  if (!status) return;
  const auto* offer = std::get_if<StatusItem::RollbackOffer>(&status->value);
  if (!offer) return;
  // Read out before the status is cleared on the next line, since offer points into it.
  const auto engine = offer->engine;
  clearErrorStatus(state_);
  conc::spawn(state_.mainExecutor(), flows_.engines.rollBackEngine(engine));
}

void StatusStripModel::dismissMemoryNotice() {
  // Sets the property only when there is a notice, so a repeated click causes no needless change.
  if (state_.models.memoryNotice()) state_.models.memoryNotice.set(std::nullopt);
}

void StatusStripModel::retryDownload() { flows_.downloads.retryUpgradeDownloadNow(); }

void StatusStripModel::openDownloads() { state_.chats.screen.set(Orvane::SidebarItem::downloads()); }

void StatusStripModel::dismissDownloadNote() { flows_.downloads.dismissUpgradeNote(); }

void StatusStripModel::undoToast() {
  const auto& toast = state_.status.toast();
  if (!toast) return;
  // Copied so that the function stays alive while it runs, even if it replaces the toast it came
  // from. The toast is removed afterwards whether or not it had an undo.
  const auto undo = toast->undo;
  if (undo) undo();
  state_.status.toast.set(std::nullopt);
}

void StatusStripModel::dismissToast() { state_.status.toast.set(std::nullopt); }

void StatusStripModel::clearRecentErrors() { state_.clearRecentErrors(); }

// Returns a pointer into the state's list, valid only until that list changes, or null when the id
// is no longer there. Callers that start something which may alter the list must copy the entry
// first.
const Orvane::RecentError* StatusStripModel::recentError(const QString& id) const {
  for (const auto& entry : state_.status.recentErrors())
    if (QString::fromStdString(entry.id.uuidString()) == id) return &entry;
  return nullptr;
}

void StatusStripModel::performRecentRecovery(const QString& id) {
  if (const auto* entry = recentError(id)) {
    // Copied because a recovery may change the recent errors and leave entry dangling.
    const auto error = entry->error;
    OrvaneViews::performRecovery(error.recovery(), error, state_, flows_);
  }
}

void StatusStripModel::copyRecentDetails(const QString& id) {
  if (const auto* entry = recentError(id)) copyErrorDetails(entry->error);
}

void StatusStripModel::unloadModel(const QString& id) {
  flows_.loading.unloadModel(OrvaneCore::OrvaneModelID(id.toStdString()));
}

void StatusStripModel::openSession(const QString& threadID) {
  // Text that doesn't parse as a UUID is ignored.
  if (const auto id = OrvaneCore::UUID::parse(threadID.toStdString())) state_.openSession(*id);
}

// Goes to every running agent, not just those for which isRunningCommand() holds.
void StatusStripModel::stopCommand() {
  for (const auto& [id, controller] : state_.agents.agents())
    if (controller->isRunning()) controller->stopCommand();
}

}  // namespace OrvaneViews

#include "moc_StatusStripModel.cpp"
