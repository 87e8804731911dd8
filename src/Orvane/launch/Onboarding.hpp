// The first-run flow over the root state: the ten steps stored by name, the
// step to show, the moves between steps and their "Back" targets, the
// permissions offered, the model picks and the pick's download, and the end
// of the flow. The step screens move the flow only through these.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <CatalogKit/CatalogueEntry.hpp>
#include <DownloadKit/DownloadJob.hpp>
#include <StorageKit/LocalModel.hpp>
#include <HardwareKit/MemoryTier.hpp>
#include <OrvaneCore/desktop/AppPermission.hpp>
#include <OrvaneCore/coding/RawValueEnum.hpp>

#include <Orvane/telemetry/Telemetry.hpp>

namespace Orvane {

class AppState;
class AppSettings;

enum class OnboardingStep {
  welcome,
  mac,
  mode,
  useCase,
  permissions,
  model,
  downloading,
  importModels,
  starters,
  done
};

}  // namespace Orvane

template <>
struct OrvaneCore::RawValues<Orvane::OnboardingStep> {
  static constexpr std::string_view typeName = "OnboardingStep";
  static constexpr std::array<std::pair<Orvane::OnboardingStep, std::string_view>, 10> table{{
      {Orvane::OnboardingStep::welcome, "welcome"},
      {Orvane::OnboardingStep::mac, "mac"},
      {Orvane::OnboardingStep::mode, "mode"},
      {Orvane::OnboardingStep::useCase, "useCase"},
      {Orvane::OnboardingStep::permissions, "permissions"},
      {Orvane::OnboardingStep::model, "model"},
      {Orvane::OnboardingStep::downloading, "downloading"},
      {Orvane::OnboardingStep::importModels, "importModels"},
      {Orvane::OnboardingStep::starters, "starters"},
      {Orvane::OnboardingStep::done, "done"},
  }};
};

namespace Orvane::Onboarding {

// The step to show: "consent" (an older step) resumes at the model step of
// the mode; nothing stored or an unknown name shows `welcome`.
OnboardingStep currentStep(const AppSettings& settings);
// `importModels` in power mode, `model` otherwise (an unset mode is beginner).
OnboardingStep modelStepForMode(const AppSettings& settings);
// Stores the step's name (an equal value is written again unannounced).
void goToStep(AppState& state, OnboardingStep step);
// The starters step, or the end of the flow once starters were offered.
void moveOnToStarters(AppState& state);
// Stores that starters were offered and "done", applies the stored usage
// consent, reports the completion, follows a waiting link and starts an
// unforced engine check.
void finish(AppState& state);

// Notifications, and only for a user who will code (power mode, or any use
// case but chat; an unset use case counts as coding).
std::vector<OrvaneCore::AppPermission> permissions(const AppSettings& settings);
// Where choosing a mode or a use case leads.
OnboardingStep afterChoice(const AppSettings& settings);
// The "Back" target of each step; none for `welcome`, `starters` and `done`.
std::optional<OnboardingStep> backTarget(OnboardingStep step, const AppSettings& settings);
// The index (0 to 4) of the step frame's icon colour for the stored text:
// the stored step's position modulo 5; 0 (the accent) for no step.
int iconFillIndex(const std::optional<std::string>& stored);

// The catalogue's beginner pick for this computer's memory tier and the use
// case (chat when unset); none without a loaded catalogue.
std::optional<CatalogKit::CatalogueEntry> defaultPick(const AppState& state);
// A smaller entry to start with while a large default pick downloads.
std::optional<CatalogKit::CatalogueEntry> quickStartPick(const AppState& state);
// The entry with the stored pick variant, else the default pick.
std::optional<CatalogKit::CatalogueEntry> pick(const AppState& state);
// Starts the pick's download, or queues a failed one again; a job in any
// other state is left alone. Clears a status that is not a model loading.
void startPickDownload(AppState& state);

// Why `entry` cannot be downloaded now: no download manager, a fit that is
// too big (a tight fit counts as too big here), or too little free space in
// the models folder (`freeSpace` of it; unreadable space blocks nothing).
// Nothing for an entry already in the library or already downloading.
std::optional<std::string> downloadBlocker(const AppState& state, const CatalogKit::CatalogueEntry& entry,
                                           std::optional<std::uint64_t> freeSpace);
// Whether the catalogue's last fetch failed because the computer is offline.
bool catalogueOffline(const AppState& state);
// Stores the pick, starts its download (again after a failure) and the
// upgrade's in the background, then shows the first download step.
void startFirstDownload(AppState& state, const CatalogKit::CatalogueEntry& pick,
                        const std::optional<CatalogKit::CatalogueEntry>& upgrade);
// "Choose Another Model": the models screen, then on to the starters.
void chooseAnotherModel(AppState& state);
// "Import a model folder or file…": on to the starters, and the model chooser
// for a model the person already has (the road that needs no network).
void importOwnModel(AppState& state);
// Clears an error or rollback offer on the status line (not a loading).
void clearStatusProblem(AppState& state);

// Where the first download stands: the pick, its library model and its
// unfinished job, and the phase they make.
struct FirstDownload {
  enum class Phase { inProgress, stopped, downloaded };
  std::optional<CatalogKit::CatalogueEntry> pick;
  std::optional<StorageKit::LocalModel> localModel;
  std::optional<DownloadKit::DownloadJob> job;
  Phase phase = Phase::stopped;
};
FirstDownload firstDownload(const AppState& state);
// The warning of the first download step: the status line's error, and in
// the stopped phase always a text with what to do next.
std::optional<std::string> firstDownloadProblem(const AppState& state, const FirstDownload& download);

// The summary step's texts.
std::string memoryMessage(HardwareKit::MemoryTier tier);
// Free space of the models folder's volume, else the snapshot's; none when
// both are unknown.
std::optional<std::uint64_t> freeDiskBytes(std::optional<std::uint64_t> volume, std::optional<std::uint64_t> snapshot);

}  // namespace Orvane::Onboarding
