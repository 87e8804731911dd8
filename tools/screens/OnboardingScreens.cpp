// The first-run flow's steps on a 16 GB reference computer: welcome, the
// computer summary, the mode step with nothing chosen, the use-case step
// with "Coding" chosen, the permissions step before and after notifications
// are allowed, the recommended model (for chat, small for coding, offline),
// the first download running, stopped and done, and the compatibility gate.
#include "OnboardingScreens.hpp"

#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <CatalogKit/CatalogueStore.hpp>
#include <DownloadKit/DownloadJob.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/UserFacingError.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>
#include <Orvane/state/settings/AppearanceModel.hpp>
#include <Orvane/launch/SystemPermissions.hpp>
#include <Orvane/Views/window/MainWindowModel.hpp>
#include <Orvane/Views/onboarding/OnboardingModel.hpp>

namespace onboardingscreens {

namespace fs = std::filesystem;

namespace {

// The variant's id and file name derive from the model's id: "qwen3-8b" gives "qwen3-8b-q4" and
// "qwen3-8b-q4.gguf". The download steps write that variant id out by hand, so changing the suffix
// means changing them too.
CatalogKit::CatalogueEntry sampleEntry(const std::string& id, const std::string& name, std::uint64_t bytes,
                                       std::int64_t speed) {
  CatalogKit::CatalogueEntry e;
  e.model.id = id;
  e.model.name = name;
  e.model.shortDescription = "A capable everyday model for writing, questions and ideas.";
  e.model.recommended = true;
  e.model.licence = CatalogKit::Licence{"Apache 2.0", "https://www.apache.org/licenses/LICENSE-2.0"};
  CatalogKit::CatalogueVariant v;
  v.id = id + "-q4";
  v.format = "gguf";
  v.engine = "llama.cpp";
  v.files = {{v.id + ".gguf", bytes, std::nullopt}};
  // The variant is copied into both the model's list and the entry's own choice, so it must be
  // complete before these two lines.
  e.model.variants = {v};
  e.variant = v;
  CatalogKit::PreDownloadFit fit;
  // The fit is set by hand and not worked out from the hardware, so the label and speed stay the
  // same whatever the model's size.
  fit.result.label = FitKit::FitLabel::runsGreat;
  fit.tokensPerSecond = speed;
  e.fit = fit;
  return e;
}

std::vector<CatalogKit::CatalogueEntry> sampleEntries() {
  return {sampleEntry("qwen3-8b", "Qwen3 8B", 5'030'000'000, 15),
          sampleEntry("gemma-3-4b", "Gemma 3 4B", 2'490'000'000, 30)};
}

// The job only ever sits in the state and nothing here starts it, so the loopback endpoint is not
// contacted. With 1.3 of 3.1 GB received it stands at about 42 percent in whichever state the
// caller asks for.
DownloadKit::DownloadJob sampleJob(DownloadKit::DownloadState jobState) {
  const auto file = DownloadKit::DownloadFile::huggingFace("owner/qwen3-8b", "qwen3-8b-q4.gguf", 3'100'000'000,
                                                           std::nullopt, false, "main", "http://127.0.0.1:1");
  DownloadKit::DownloadRequest request("qwen3-8b-q4", "Qwen3 8B", "owner/qwen3-8b", {file}, "/tmp/models/qwen3", {});
  DownloadKit::DownloadJob job(request, std::chrono::system_clock::now());
  job.state = jobState;
  job.receivedBytes = 1'300'000'000;
  return job;
}

CatalogKit::CatalogueState sampleCatalogue() {
  CatalogKit::CatalogueState s;
  s.catalogue = CatalogKit::Catalogue{};
  // The key matches the 16 GB reference computer made below. Picks name models by id, without the
  // variant's "-q4".
  s.catalogue->beginnerPicks["16"] = {"qwen3-8b", "qwen3-8b", "qwen3-8b"};
  // The models are taken from the sample entries, so the catalogue and the entry list agree on ids
  // and details.
  for (const auto& e : sampleEntries()) s.catalogue->models.push_back(e.model);
  return s;
}

// The answer is read through the pointer when the body runs, so it follows the flag's value at
// that time. The flag must outlive the task.
conc::Task<Orvane::NotificationAuthorisation> screenNotificationService(const bool* allowed) {
  co_return *allowed ? Orvane::NotificationAuthorisation::authorised : Orvane::NotificationAuthorisation::notDetermined;
}

}  // namespace

// One state and one flow serve both passes, so a step starts from what the steps before it left. A
// picture that fails is counted and the run goes on.
int onboardingScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "onboarding";
  fs::create_directories(folder / "models");
  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  conc::MainExecutor main;
  conc::ManualClock clock;
  // The hardware is a fixed reference, so the pictures do not depend on the computer they are made
  // on. Its 16 GB must agree with the "16" key of the sample picks.
  auto hardware = HardwareKit::HardwareSnapshot::reference(16, std::nullopt, 8);
  hardware.chipName = "AMD Ryzen 7 7840U";
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  // No database or library is passed in; the steps write models and jobs straight into the state.
  auto state = Orvane::makeAppState(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .hardware = std::make_shared<HardwareKit::HardwareSnapshot>(hardware),
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });
  // Free space is answered with a fixed 412.3 GB instead of being read from the disk, so the
  // figure is the same on every run.
  auto flow = std::make_unique<OrvaneViews::OnboardingModel>(
      *state, state->flows().loading, state->flows().downloads, state->flows().catalogue, state->flows().library,
      OrvaneViews::OnboardingModel::Services{
          .freeSpace = [](const std::string&) { return std::optional<std::uint64_t>(412'300'000'000); }});

  // The notification service answers as the permission screens show it.
  bool notificationsAllowed = false;
  // The flag is captured by reference, so a step that flips it changes the answer to later checks
  // without replacing the function.
  state->permissions().checks.notifications = [&] { return screenNotificationService(&notificationsAllowed); };

  // `name` becomes the picture's file name and `stored` the saved onboarding step. Several entries
  // share a stored step and differ only in what `prepare` puts into the state.
  struct Step {
    const char* name;
    const char* stored;
    std::function<void()> prepare;
  };
  // The order matters, because some entries set only what differs from the one before. The list
  // also runs twice, so a value that a late step changes has to be set back by an earlier one.
  const std::vector<Step> steps = {
      {"onboarding-welcome", "welcome", [] {}},
      {"onboarding-computer", "mac", [] {}},
      {"onboarding-mode", "mode", [&] { settings.mode.set(std::nullopt); }},
      {"onboarding-use-case", "useCase",
       [&] {
         // The step before cleared the mode, so it is chosen again here.
         settings.mode.set(Orvane::AppMode::beginner);
         settings.useCase.set(CatalogKit::UseCase::coding);
       }},
      {"onboarding-permissions", "permissions",
       [&] {
         settings.mode.set(Orvane::AppMode::power);
         // Both the service's answer and the stored statuses are reset, since the light pass left
         // them granted.
         notificationsAllowed = false;
         state->permissions().statuses.set({});
       }},
      {"onboarding-permissions-granted", "permissions",
       [&] {
         // The two are changed together, so a fresh check of the service gives the same answer as
         // the status already shown.
         notificationsAllowed = true;
         state->permissions().statuses.set(
             {{OrvaneCore::AppPermission::Kind::notifications, OrvaneCore::PermissionStatus::granted}});
       }},
      {"onboarding-model", "model",
       [&] {
         // The permission steps left the mode at power, and the recommended model is shown for a
         // beginner.
         settings.mode.set(Orvane::AppMode::beginner);
         settings.useCase.set(CatalogKit::UseCase::chat);
         // The dark pass starts from what the light pass's last steps left.
         state->models.libraryModels.set({});
         state->downloads.downloadJobs.set({});
         state->downloads.catalogue.set(sampleCatalogue());
         state->downloads.catalogueEntries.set(sampleEntries());
       }},
      {"onboarding-model-coding", "model",
       [&] {
         settings.useCase.set(CatalogKit::UseCase::coding);
         // This model is not among the shared samples, so it is added to both the catalogue and
         // the entries under the same id.
         auto small = sampleEntry("qwen-coder-1.5b", "Qwen2.5 Coder 1.5B", 1'100'000'000, 40);
         small.model.capabilities.coding = true;
         small.model.paramsB = 1.5;
         auto catalogue = sampleCatalogue();
         catalogue.catalogue->models.push_back(small.model);
         // The second and third picks now name the small model while the first stays, so the use
         // case set above leads to a different recommendation than chat.
         catalogue.catalogue->beginnerPicks["16"] = {"qwen3-8b", "qwen-coder-1.5b", "qwen-coder-1.5b"};
         state->downloads.catalogue.set(catalogue);
         state->downloads.catalogueEntries.set({small});
       }},
      {"onboarding-model-offline", "model",
       [&] {
         // The use case goes back to chat, as the step before left it at coding.
         settings.useCase.set(CatalogKit::UseCase::chat);
         auto offline = sampleCatalogue();
         // The error is laid over a full catalogue, so the step has a model to recommend although
         // the last fetch failed.
         offline.lastError = CatalogKit::CatalogueError::offline();
         state->downloads.catalogue.set(offline);
         state->downloads.catalogueEntries.set(sampleEntries());
       }},
      {"onboarding-download-progress", "downloading",
       [&] {
         // A catalogue without the error replaces the offline one left by the step before.
         state->downloads.catalogue.set(sampleCatalogue());
         state->downloads.catalogueEntries.set(sampleEntries());
         // This is a variant id. It must equal the id in the sample job and that of the finished
         // model two steps on, which is how the picked model is matched with them.
         settings.onboardingPickVariantID.set("qwen3-8b-q4");
         settings.onboardingUpgradeVariantID.set(std::nullopt);
         state->models.libraryModels.set({});
         auto job = sampleJob(DownloadKit::DownloadState::running);
         state->downloads.downloadJobs.set({job});
         DownloadKit::DownloadProgress live;
         // The progress carries the job's own id and is filed under it in the map below, so it
         // belongs to this very job.
         live.jobID = job.id;
         live.receivedBytes = 1'300'000'000;
         live.expectedBytes = 3'100'000'000;
         // The remaining 1.8 GB at 24 MB per second come to 75 seconds.
         live.bytesPerSecond = 24'000'000;
         state->downloads.downloadProgress.set({{job.id, live}});
       }},
      {"onboarding-download-stopped", "downloading",
       [&] {
         // The picked variant still stands from the step before. The failed job keeps its 1.3 GB
         // received, and the live progress is cleared because nothing is running any more.
         auto job = sampleJob(DownloadKit::DownloadState::failed);
         job.error = "The connection was lost.";
         state->downloads.downloadJobs.set({job});
         state->downloads.downloadProgress.set({});
       }},
      {"onboarding-download-downloaded", "downloading",
       [&] {
         // With no job left and a library model under the picked variant's id, the download counts
         // as finished.
         state->downloads.downloadJobs.set({});
         StorageKit::LocalModel model;
         model.id = "qwen3-8b-q4";
         model.displayName = "Qwen3 8B";
         state->models.libraryModels.set({model});
       }},
      {"onboarding-gate", "welcome",
       [&] {
         // The gate comes from the app's status and not from a stored step, which is why this
         // entry reuses "welcome".
         state->status.status.set(
             Orvane::StatusItem::error(OrvaneCore::UserFacingError(OrvaneCore::UserFacingError::Case::unsupportedMac)));
       }},
  };
  int failures = 0;
  for (const bool dark : {false, true}) {
    OrvaneViews::applyPalette(dark);
    auto& look = Orvane::AppearanceModel::shared();
    look.setChoice(dark ? OrvaneCore::AppearanceChoice::dark : OrvaneCore::AppearanceChoice::light);
    // Raised contrast is switched off explicitly, so an earlier setting cannot change the
    // pictures.
    look.setIncreaseContrast(false);
    look.applyToApp();
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const auto& step : steps) {
      // The status is cleared before `prepare` runs, because the gate step sets it there. Clearing
      // it afterwards would remove the gate, and not clearing it would carry the gate into the
      // dark pass.
      state->status.status.set(std::nullopt);
      settings.onboardingStep.set(std::string(step.stored));
      step.prepare();
      // Work set off by the changes above runs before the window is made, so the view opens on the
      // settled state.
      main.runUntilIdle();
      QQmlComponent component(&engine);
      component.setData(
          "import QtQuick\nimport Orvane.Views.Onboarding\nWindow {\n  width: 900; height: 720\n"
          "  required property var flowModel\n"
          "  OnboardingView { anchors.fill: parent; model: flowModel }\n}\n",
          QUrl("qrc:/screens/Onboarding.qml"));
      // The flow is handed over at creation, as the QML declares it as required. The window does
      // not own it, so the same flow serves the next step.
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          component.createWithInitialProperties({{"flowModel", QVariant::fromValue<QObject*>(flow.get())}})));
      // A window that cannot be made and a grab that fails each count once, and the cleanup below
      // runs in both cases.
      if (!window) {
        std::cerr << step.name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
      } else if (!grab(*window, output / (step.name + suffix))) {
        ++failures;
      }
      window.reset();
      // Deletions that Qt has put off are carried out now, so nothing of this window lingers into
      // the next step.
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  // The step's waiting load ends with its model.
  flow.reset();
  // The executor and the state are still alive here, so tasks released by the flow's end can run
  // out before both are destroyed.
  main.runUntilIdle();
  return failures;
}

}  // namespace onboardingscreens
