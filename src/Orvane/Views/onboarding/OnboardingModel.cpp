/*
 * Turns the application state into the strings, maps and button lists that the onboarding screens
 * show, and turns their clicks back into state changes. Refresh recomputes the shown fields when a
 * watched registrar reports a change; the actions write to the state or settings and leave those
 * fields to a later refresh. Which step or model comes next is asked of Orvane::Onboarding. On the
 * downloading step refresh also acts: it starts a delayed load and the move to the starters, with
 * autoLoadFor_ and advancing_ keeping repeated refreshes from starting them again.
 */
#include <Orvane/Views/onboarding/OnboardingModel.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include <QCoreApplication>
#include <QVariantMap>

#include <AgentKit/agents/AgentModelProfile.hpp>
#include <FitKit/SpeedHint.hpp>
#include <OrvaneCore/text/ByteSize.hpp>
#include <StorageKit/ModelAvailability.hpp>
#include <conc/Sleep.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/Onboarding.hpp>
#include <Orvane/Views/onboarding/ImportModelsStepModel.hpp>
#include <Orvane/Views/datasettings/PermissionRowsModel.hpp>
#include <Orvane/Views/qt/StateBridges.hpp>
#include <Orvane/Views/models/DownloadFaces.hpp>
#include <Orvane/Views/models/ModelsScreenModels.hpp>
#include <Orvane/Views/models/ShownNumbers.hpp>
#include <Orvane/Views/models/VariantAction.hpp>
#include <Orvane/Views/qt/QtText.hpp>
#include <Orvane/downloads/CatalogueFlow.hpp>
#include <Orvane/downloads/DownloadsFlow.hpp>
#include <Orvane/loading/LoadRoad.hpp>

namespace OrvaneViews {

namespace Flow = Orvane::Onboarding;
using Orvane::OnboardingStep;

namespace {

QVariantMap summaryRow(const QString& title, const QString& symbol, const QString& value) {
  return {{"title", title}, {"symbol", symbol}, {"value", value}};
}

}  // namespace

OnboardingModel::OnboardingModel(Orvane::AppState& state, Orvane::LoadRoad& loading, Orvane::DownloadsFlow& downloads,
                                 Orvane::CatalogueFlow& catalogue, Orvane::LibraryFlow& library, Services services,
                                 QObject* parent)
    : QObject(parent),
      state_(state),
      loading_(loading),
      downloads_(downloads),
      catalogue_(catalogue),
      services_(std::move(services)) {
  // Only freeSpace gets a default here, because the refresh methods call it without a check; an
  // empty quit is handled in quit() itself.
  if (!services_.freeSpace)
    services_.freeSpace = [](const std::string& folder) { return StorageKit::DiskSpace::available(folder); };
  bridge_ = std::make_unique<StateBridges>(
      std::vector<Orvane::ObservationRegistrar*>{&state_.registrar(), &state_.settings().registrar()},
      [this] { refresh(); });
  // The permissions are passed as a function so that they can be asked for again under the current
  // settings. Qt deletes both children with their parent, so the raw pointers own nothing.
  permissionRows_ = new PermissionRowsModel(
      state_, [this] { return Flow::permissions(state_.settings()); }, this);
  importStep_ = new ImportModelsStepModel(state_, library, this);
}

PermissionRowsModel* OnboardingModel::permissionRows() const { return permissionRows_; }
ImportModelsStepModel* OnboardingModel::importStep() const { return importStep_; }

void OnboardingModel::leavePermissions() { Flow::goToStep(state_, Flow::modelStepForMode(state_.settings())); }

// The flag is cleared before the cancel because an interrupted wait still goes on to its checks;
// the false flag makes it return before it uses its raw pointer to this model.
OnboardingModel::~OnboardingModel() {
  *alive_ = false;
  if (autoLoad_) autoLoad_->cancel();
}

// Rebuilds the shown fields and emits changed once at the end, so that QML is not told of a
// half-updated mix. The download step must come after back_ is set, since it may clear it. A
// direct change to watched state in here could set off another refresh, which is why the move to
// the starters is queued.
void OnboardingModel::refresh() {
  const auto& settings = state_.settings();
  const auto current = Flow::currentStep(settings);
  step_ = qtText(OrvaneCore::rawValue(current));
  const auto back = Flow::backTarget(current, settings);
  back_ = back ? qtText(OrvaneCore::rawValue(*back)) : QString();
  iconFill_ = Flow::iconFillIndex(settings.onboardingStep());

  // Linux never sets this status; the gate stays for a computer it is set for.
  const auto& status = state_.status.status();
  const auto* error = status ? std::get_if<OrvaneCore::UserFacingError>(&status->value) : nullptr;
  showsGate_ = error && error->kind() == OrvaneCore::UserFacingError::Case::unsupportedMac;
  gateDetail_ = showsGate_ ? qtText(error->message()) : QString();

  summaryRows_.clear();
  memoryMessage_.clear();
  if (const auto& hardware = state_.hardware()) {
    summaryRows_.append(summaryRow("Chip", "cpu", qtText(hardware->chipName)));
    summaryRows_.append(summaryRow("Memory", "memorychip",
                                   qtText(OrvaneCore::ByteSize::formatWholeGigabytes(hardware->physicalMemoryBytes))));
    const auto& root = state_.modelsRoot();
    // The models folder's free space is measured at each refresh and passed along with the figure
    // from the hardware reading. Without a result the row is left out.
    if (const auto free = Flow::freeDiskBytes(services_.freeSpace(root.url().string()), hardware->freeDiskBytes))
      summaryRows_.append(summaryRow("Free disk", "internaldrive", qtText(OrvaneCore::ByteSize::format(*free))));
    memoryMessage_ = qtText(Flow::memoryMessage(hardware->memoryTier()));
  }

  mode_ = settings.mode() ? qtText(OrvaneCore::rawValue(*settings.mode())) : QString();
  useCase_ = settings.useCase() ? qtText(OrvaneCore::rawValue(*settings.useCase())) : QString();
  memoryOn_ = settings.memoryActive();
  refreshModelStep();
  refreshDownloadStep();
  Q_EMIT changed();
}

namespace {

// Dereferences the variant without a check, so a caller tests entry.variant first, as
// refreshModelStep does for both picks.
QString sizeText(const CatalogKit::CatalogueEntry& entry) { return qtText(variantSizeText(*entry.variant)); }

QString speedText(const CatalogKit::CatalogueEntry& entry) {
  const auto hint = FitKit::SpeedHint::text(entry.fit ? entry.fit->tokensPerSecond : std::nullopt);
  return hint ? qtText(*hint) : QString();
}

// The id comes back as a string to modelAction or downloadAction, which compare it literally, so a
// renamed id has to change in the handler too.
QVariantMap action(const char* id, const QString& title, bool primary, bool enabled, bool isDefault,
                   const QString& help = {}) {
  return {{"id", id},           {"title", title},         {"primary", primary},
          {"enabled", enabled}, {"isDefault", isDefault}, {"help", help}};
}

// The percentage, then with live progress the bytes of the total, the rate
// and the time left, joined by " · "; a word for the other states.
std::string firstDownloadProgressText(const DownloadKit::DownloadJob& job, const DownloadKit::DownloadProgress* live,
                                      double fraction) {
  using DownloadKit::DownloadState;
  // These states return their text even when live numbers exist: a job paused at 40% reads
  // "Paused", without the percentage.
  switch (job.state) {
    case DownloadState::queued: return "Waiting to start\u2026";
    case DownloadState::paused: return "Paused";
    case DownloadState::verifying: return "Checking the download\u2026";
    case DownloadState::failed: return "The download stopped.";
    default: break;
  }
  std::string line = percentText(fraction);
  if (!live) return line;
  const auto part = [&](const std::string& p) { line += " \u00B7 " + p; };
  if (live->expectedBytes)
    part(OrvaneCore::ByteSize::format(live->receivedBytes) + " of " +
         OrvaneCore::ByteSize::format(*live->expectedBytes));
  // A rate that is not finite or does not fit 64 bits shows no rate part.
  const double rate = live->bytesPerSecond.value_or(0);
  // The upper bound is 2^64, the first double too large for std::uint64_t; converting it, a NaN or
  // an infinity is undefined in C++. A missing rate has become 0 and fails the test as well.
  const bool usable = std::isfinite(rate) && rate > 0 && rate < 18446744073709551616.0;
  if (usable) part(OrvaneCore::ByteSize::format(static_cast<std::uint64_t>(rate)) + "/s");
  // The comparison keeps the remainder from falling below zero when more has arrived than was
  // expected. With 8,000,000,000 bytes expected, 2,000,000,000 received and 50,000,000 a second,
  // timeLeftText gets 120 seconds.
  if (usable && live->expectedBytes && *live->expectedBytes >= live->receivedBytes)
    part(timeLeftText(static_cast<double>(*live->expectedBytes - live->receivedBytes) / rate) + " left");
  return line;
}

}  // namespace

// Without a usable pick this returns early with both maps empty and a single button. Otherwise the
// buttons depend on whether the pick is already in the library and whether a quick start stands
// beside it.
void OnboardingModel::refreshModelStep() {
  recommendation_.clear();
  quickStart_.clear();
  modelActions_.clear();
  catalogueOffline_ = Flow::catalogueOffline(state_);
  refreshing_ = state_.downloads.networkActivity().contains(Orvane::NetworkActivity::catalogue);
  // Added ahead of the early return, so that the user has a way on even when there is nothing to
  // recommend.
  modelActions_.append(action("another", "Choose Another Model", false, true, false));
  const auto recommended = Flow::defaultPick(state_);
  if (!recommended || !recommended->variant) return;
  // One reading serves both blocker checks, so the two downloads are judged by the same free
  // space.
  const auto free = services_.freeSpace(state_.modelsRoot().url().string());
  const auto blocker = Flow::downloadBlocker(state_, *recommended, free);
  QString fit;
  if (recommended->fit) {
    const auto label = recommended->fit->result.label;
    fit = fitBadgeName(label == FitKit::FitLabel::tight ? FitKit::FitLabel::tooBig : label);
  }
  const auto& licence = recommended->model.licence;
  recommendation_ = {{"name", qtText(recommended->model.name)},
                     {"description", qtText(recommended->model.shortDescription)},
                     {"size", sizeText(*recommended)},
                     {"speed", speedText(*recommended)},
                     {"fit", fit},
                     {"licence", licence ? qtText(licence->name) : QString()},
                     {"licenceURL", licence && licence->url ? qtText(*licence->url) : QString()},
                     {"blocker", blocker ? qtText(*blocker) : QString()}};
  // A small model recommended for work in a project says so.
  const auto useCase = state_.settings().useCase();
  if (useCase && *useCase != CatalogKit::UseCase::chat) {
    const auto bytes = recommended->variant->totalBytes();
    // The note takes a signed count, so the unsigned total is capped at the largest signed value
    // first; a plain cast of a greater total would come out negative.
    const auto note = AgentKit::AgentModelProfile::smallModelNote(
        static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, std::numeric_limits<std::int64_t>::max())),
        recommended->model.paramsB, recommended->model.capabilities, false);
    if (note) recommendation_["smallNote"] = qtText(*note);
  }
  const auto quick = Flow::quickStartPick(state_);
  if (quick && quick->variant)
    quickStart_ = {{"name", qtText(quick->model.name)}, {"size", sizeText(*quick)}, {"speed", speedText(*quick)}};

  const bool inLibrary = state_.libraryModel(recommended->variant->id).has_value();
  const bool canDownload = !catalogueOffline_;
  // A filled quickStart_ proves that quick holds an entry with a variant, so it is dereferenced
  // below without another test. A pick already in the library hides the quick start and leads to
  // "Start Chatting", which needs neither the catalogue nor disk space.
  if (!quickStart_.isEmpty() && !inLibrary) {
    const bool quickFree = !Flow::downloadBlocker(state_, *quick, free);
    modelActions_.append(action(
        "quickStart", "Start in a Few Minutes", true, quickFree && canDownload, false,
        "Download " + quickStart_["name"].toString() + " (" + quickStart_["size"].toString() + ") and start chatting"));
    modelActions_.append(action("bestForComputer", "Best for This Computer", true, !blocker && canDownload, true,
                                "Chat with " + quickStart_["name"].toString() + " now while " +
                                    recommendation_["name"].toString() + " downloads, then switch"));
  } else if (!inLibrary) {
    modelActions_.append(action("download", "Download and Start", true, !blocker && canDownload, true));
  } else {
    modelActions_.append(action("startChatting", "Start Chatting", true, true, true));
  }
}

// Describes the first download from a single Flow::firstDownload result, so that title, progress
// and buttons agree. Refresh calls it on other steps too; only the part after the step check near
// the end acts on the state.
void OnboardingModel::refreshDownloadStep() {
  using Phase = Flow::FirstDownload::Phase;
  download_.clear();
  downloadActions_.clear();
  const auto d = Flow::firstDownload(state_);
  const auto chatModel = state_.loadedChatModel();
  const auto& status = state_.status.status();
  const bool loading = status && std::holds_alternative<Orvane::StatusItem::Loading>(status->value);
  const char* phase = d.phase == Phase::downloaded ? "downloaded"
                      : d.phase == Phase::stopped  ? "stopped"
                                                   : "inProgress";
  QString title = d.phase == Phase::inProgress ? "Downloading your model"
                  : d.phase == Phase::stopped  ? "The download stopped"
                  : chatModel                  ? "Ready"
                                               : "Getting your model ready";
  download_["phase"] = phase;
  download_["title"] = title;
  download_["subtitle"] = d.pick ? qtText(d.pick->model.name) : QString();
  download_["back"] = chatModel ? QString() : QStringLiteral("model");
  // This and showsLoad are never both true: a load by hand is offered only while nothing is
  // loading and no chat model is loaded.
  download_["loading"] = d.localModel && loading;
  download_["showsLoad"] = d.localModel && !loading && !chatModel;
  download_["hasJob"] = !d.localModel && d.job.has_value();
  if (!d.localModel && d.job) {
    const auto& live = state_.downloads.downloadProgress();
    const auto found = live.find(d.job->id);
    const DownloadKit::DownloadProgress* progress = found == live.end() ? nullptr : &found->second;
    const double fraction = downloadFraction(*d.job, progress);
    download_["fraction"] = fraction;
    download_["progressText"] = qtText(firstDownloadProgressText(*d.job, progress, fraction));
    if (d.job->state != DownloadKit::DownloadState::failed)
      download_["status"] = downloadStatusFace(*d.job, progress, true);
  }
  // A job in any state but failed hides the offline notice, and so does a local model.
  const bool failedOrNone = !d.job || d.job->state == DownloadKit::DownloadState::failed;
  download_["offline"] = Flow::catalogueOffline(state_) && failedOrNone && !d.localModel;
  const auto problem = Flow::firstDownloadProblem(state_, d);
  download_["problem"] = problem ? qtText(*problem) : QString();
  QString note;
  // Only the variant's id is stored, so the name is looked up in the catalogue; the note stays
  // empty when no entry matches.
  if (const auto& upgrade = state_.settings().onboardingUpgradeVariantID())
    for (const auto& entry : state_.downloads.catalogueEntries())
      if (entry.variant && entry.variant->id == *upgrade) {
        note = qtText(entry.model.name) +
               " keeps downloading in the background. Orvane offers to switch when it is ready.";
        break;
      }
  download_["upgradeNote"] = note;

  if (d.phase == Phase::stopped) {
    downloadActions_.append(
        action("skip", "Skip for Now", false, true, false, "Start without a model and download one later from Models"));
    downloadActions_.append(action("another", "Choose Another Model", false, true, false));
    if (d.pick && d.pick->variant) downloadActions_.append(action("tryAgain", "Try Again", true, true, true));
  } else if (!chatModel) {
    downloadActions_.append(action("smaller", "Choose a Smaller Model", false, true, false,
                                   "See models that fit this computer and pick another one"));
  }
  if (d.localModel && chatModel) downloadActions_.append(action("startChatting", "Start Chatting", true, true, true));

  // The step's own work while it is shown: the load a second after the
  // model lands in the library, and the move on once a chat model runs.
  if (Flow::currentStep(state_.settings()) != OnboardingStep::downloading) {
    // Forgetting the id makes a pending wait fail its id check, and lets a return to this step
    // schedule the load anew.
    autoLoadFor_.clear();
    return;
  }
  // Overrides the target that refresh has just set: once a chat model is loaded, this step offers
  // no way back.
  if (chatModel) back_.clear();
  const std::string localID = d.localModel ? d.localModel->id : std::string();
  // Many refreshes see the same model, so a load is scheduled only when the id changes. The id is
  // stored before the call because the cancel in there wakes an earlier wait, which must find that
  // its own id is no longer current.
  if (localID != autoLoadFor_) {
    autoLoadFor_ = localID;
    if (!localID.empty()) scheduleAutoLoad(localID);
  }
  // The move changes state that refresh is still reading, so it is queued until control is back in
  // the event loop. Until it has run, advancing_ stops further refreshes from queueing another.
  if (chatModel && d.localModel && !advancing_) {
    advancing_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
          advancing_ = false;
          // The user may have left the step since the move was queued. Qt drops the call if this
          // model, its context object, is destroyed first.
          if (Flow::currentStep(state_.settings()) != OnboardingStep::downloading) return;
          state_.chats.screen.set(std::nullopt);
          Flow::moveOnToStarters(state_);
        },
        Qt::QueuedConnection);
  }
}

void OnboardingModel::scheduleAutoLoad(const std::string& modelID) {
  // Holds the state weakly: a wait the window outlives ends with it. The load
  // road, which the state owns, is reached only while the state is held.
  auto load = [](std::weak_ptr<Orvane::AppState> weak, Orvane::LoadRoad& loading, conc::Clock& clock,
                 std::shared_ptr<bool> alive, std::string id, OnboardingModel* self) -> conc::Task<void> {
    try {
      co_await conc::sleepFor(std::chrono::seconds(1), clock);
    } catch (const conc::CancellationError&) {
      // An interrupted wait goes on to the checks.
    }
    const auto state = weak.lock();
    // The order matters: self is a raw pointer, so alive is tested before anything is read through
    // it. The id differs when another model has taken over or the step was left during the wait.
    if (!state || !*alive || self->autoLoadFor_ != id) co_return;
    if (Flow::currentStep(state->settings()) != OnboardingStep::downloading) co_return;
    // The model is looked up again because the library may have changed during the wait. A chat
    // model loaded in the meantime, or a load already running, also ends the attempt.
    const auto model = state->libraryModel(id);
    if (!model || state->loadedChatModel()) co_return;
    const auto& status = state->status.status();
    if (status && std::holds_alternative<Orvane::StatusItem::Loading>(status->value)) co_return;
    loading.loadModel(*model);
  };
  if (autoLoad_) autoLoad_->cancel();
  // The coroutine gets what it needs as parameters, which its frame keeps. Captures would dangle,
  // because the lambda object is gone once this method returns.
  autoLoad_ = conc::spawn(state_.mainExecutor(),
                          load(state_.weak_from_this(), loading_, state_.clock(), alive_, modelID, this));
}

// The first download is read again at the click, so the action goes by the present state and not
// by the map on screen. "load" is not among downloadActions_; showsLoad announces it instead.
void OnboardingModel::downloadAction(const QString& id) {
  const auto d = Flow::firstDownload(state_);
  if (id == "skip") {
    Flow::clearStatusProblem(state_);
    state_.chats.screen.set(std::nullopt);
    Flow::moveOnToStarters(state_);
  } else if (id == "another") {
    Flow::clearStatusProblem(state_);
    Flow::goToStep(state_, OnboardingStep::model);
  } else if (id == "tryAgain") {
    Flow::startPickDownload(state_);
  } else if (id == "smaller") {
    // Leaves onboarding's own model step aside: the models screen is set as the one to show, and
    // the flow moves on to the starters.
    state_.chats.screen.set(Orvane::SidebarItem::models());
    Flow::moveOnToStarters(state_);
  } else if (id == "startChatting") {
    state_.chats.screen.set(std::nullopt);
    Flow::moveOnToStarters(state_);
  } else if (id == "load" && d.localModel) {
    loading_.loadModel(*d.localModel);
  }
}

void OnboardingModel::controlDownload(const QString& jobID, const QString& button) {
  // The namespace is spelled out because the plain name would find this member, which hides the
  // free function.
  OrvaneViews::controlDownload(downloads_, jobID, button);
}

void OnboardingModel::retryCatalogue() { startCatalogueRefresh(state_, catalogue_); }

void OnboardingModel::modelAction(const QString& id) {
  // These two need no recommendation, so they are handled before the early return and work without
  // a pick.
  if (id == "another") return Flow::chooseAnotherModel(state_);
  if (id == "importModel") return Flow::importOwnModel(state_);
  const auto recommended = Flow::defaultPick(state_);
  if (!recommended || !recommended->variant) return;
  const auto quick = Flow::quickStartPick(state_);
  if (id == "quickStart" && quick) {
    Flow::startFirstDownload(state_, *quick, std::nullopt);
  } else if (id == "bestForComputer" && quick) {
    // The last argument is the model to switch to later: the quick start is fetched for chatting
    // now, and the recommended one follows as its upgrade.
    Flow::startFirstDownload(state_, *quick, recommended);
  } else if (id == "download") {
    Flow::startFirstDownload(state_, *recommended, std::nullopt);
  } else if (id == "startChatting") {
    // The library is asked again because it may have changed since the button was built; a model
    // that is already loaded is not loaded twice.
    if (const auto model = state_.libraryModel(recommended->variant->id); model && !state_.isLoaded(*model))
      loading_.loadModel(*model);
    Flow::startFirstDownload(state_, *recommended, std::nullopt);
  }
}

void OnboardingModel::goTo(const QString& step) {
  if (const auto target = OrvaneCore::fromRawValue<OnboardingStep>(step.toStdString())) Flow::goToStep(state_, *target);
}

void OnboardingModel::goBack() {
  if (const auto target = Flow::backTarget(Flow::currentStep(state_.settings()), state_.settings()))
    Flow::goToStep(state_, *target);
}

void OnboardingModel::chooseMode(const QString& mode) {
  const auto chosen = OrvaneCore::fromRawValue<Orvane::AppMode>(mode.toStdString());
  if (!chosen) return;
  auto& settings = state_.settings();
  // Stored before the next step is worked out, because afterChoice is given these settings.
  // Beginner goes to the use-case question instead, and an unknown name has already returned
  // without changing anything.
  settings.mode.set(*chosen);
  Flow::goToStep(state_, *chosen == Orvane::AppMode::beginner ? OnboardingStep::useCase : Flow::afterChoice(settings));
}

void OnboardingModel::chooseUseCase(const QString& useCase) {
  const auto chosen = OrvaneCore::fromRawValue<CatalogKit::UseCase>(useCase.toStdString());
  if (!chosen) return;
  state_.settings().useCase.set(*chosen);
  Flow::goToStep(state_, Flow::afterChoice(state_.settings()));
}

// The shown switch is not set here; refresh reads it back through memoryActive().
void OnboardingModel::setMemoryOn(bool on) { state_.settings().memoryEnabled.set(on); }
void OnboardingModel::moveOnToStarters() { Flow::moveOnToStarters(state_); }
void OnboardingModel::finish() { Flow::finish(state_); }

void OnboardingModel::quit() {
  if (services_.quit)
    services_.quit();
  else
    QCoreApplication::quit();
}

}  // namespace OrvaneViews

#include "moc_OnboardingModel.cpp"
