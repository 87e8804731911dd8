/*
 * Drives the first-run setup as functions over the root state, with no state of their own: the
 * current step, the pick and the upgrade live in the settings as text, so the flow can resume
 * after a restart. The step is derived from the stored name, and moves write a new name back.
 * Picks come from the catalogue and are matched with library models and download jobs by variant
 * id. The flow ends in `finish`, which must store the final step before it resumes a waiting link.
 */
#include <Orvane/launch/Onboarding.hpp>

#include <algorithm>

#include <OrvaneCore/text/ByteSize.hpp>
#include <OrvaneCore/net/DeepLink.hpp>
#include <conc/TaskHandle.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/launch/AppFlows.hpp>

namespace Orvane::Onboarding {

using CatalogKit::CatalogueEntry;
using CatalogKit::UseCase;

namespace {

bool isPower(const AppSettings& settings) { return settings.mode() == AppMode::power; }

}  // namespace

OnboardingStep modelStepForMode(const AppSettings& settings) {
  return isPower(settings) ? OnboardingStep::importModels : OnboardingStep::model;
}

OnboardingStep currentStep(const AppSettings& settings) {
  const auto& stored = settings.onboardingStep();
  if (!stored) return OnboardingStep::welcome;
  // "consent" has no entry in the step table, so without this line it would fall through to
  // `welcome`.
  if (*stored == "consent") return modelStepForMode(settings);
  return OrvaneCore::fromRawValue<OnboardingStep>(*stored).value_or(OnboardingStep::welcome);
}

// The name written here is read back by `currentStep` through the same table; renaming an entry
// there would send users stored at that step back to `welcome`.
void goToStep(AppState& state, OnboardingStep step) {
  state.settings().onboardingStep.set(std::string(OrvaneCore::rawValue(step)));
}

// `finish` sets the flag tested here, so someone who goes through the flow again skips the
// starters step.
void moveOnToStarters(AppState& state) {
  if (state.settings().startersOffered())
    finish(state);
  else
    goToStep(state, OnboardingStep::starters);
}

void finish(AppState& state) {
  state.settings().startersOffered.set(true);
  // This has to come before the pending link is resumed: DeepLinkHost::isReadyForLinks compares
  // the stored step with "done".
  goToStep(state, OnboardingStep::done);
  // Consent given during onboarding takes effect only now.
  state.flows().telemetry.syncTelemetryConsent();
  // Reported after the consent is applied, so the choice made during the flow already holds for
  // this report.
  state.flows().telemetry.reportOnboardingComplete();
  if (state.links.pendingDeepLink()) OrvaneCore::DeepLinkNavigator::resumePending(state.flows().links.shared());
  conc::spawn(state.mainExecutor(), state.flows().engines.checkEngines(false));
}

std::vector<OrvaneCore::AppPermission> permissions(const AppSettings& settings) {
  // An empty optional differs from `chat`, which is why an unset use case passes this test.
  const bool coding = isPower(settings) || settings.useCase() != UseCase::chat;
  std::vector<OrvaneCore::AppPermission> list;
  for (const auto& p : OrvaneCore::AppPermission::managed())
    if (p.kind == OrvaneCore::AppPermission::Kind::notifications && coding) list.push_back(p);
  return list;
}

// For example, beginner mode with use case `chat` yields no permissions and goes straight to
// `model`, while power mode goes to `permissions`.
OnboardingStep afterChoice(const AppSettings& settings) {
  return permissions(settings).empty() ? modelStepForMode(settings) : OnboardingStep::permissions;
}

// Retraces the path `afterChoice` takes, so a change to one needs the same change in the other.
std::optional<OnboardingStep> backTarget(OnboardingStep step, const AppSettings& settings) {
  switch (step) {
    case OnboardingStep::mac: return OnboardingStep::welcome;
    case OnboardingStep::mode: return OnboardingStep::mac;
    case OnboardingStep::useCase: return OnboardingStep::mode;
    case OnboardingStep::permissions: return isPower(settings) ? OnboardingStep::mode : OnboardingStep::useCase;
    case OnboardingStep::model:
    case OnboardingStep::importModels:
      // The permissions step is skipped backwards under the same condition as forwards; a beginner
      // who chose `chat` returns from `model` to `useCase`.
      if (!permissions(settings).empty()) return OnboardingStep::permissions;
      return isPower(settings) ? OnboardingStep::mode : OnboardingStep::useCase;
    case OnboardingStep::downloading: return OnboardingStep::model;
    default: return std::nullopt;
  }
}

int iconFillIndex(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  const auto step = OrvaneCore::fromRawValue<OnboardingStep>(*stored);
  // The value depends on the declaration order of the enum: `downloading` is at position 6 and
  // gives 1, `done` at 9 gives 4. Inserting a step shifts the colours of those after it. Unknown
  // names give 0.
  return step ? static_cast<int>(*step) % 5 : 0;
}

std::optional<CatalogueEntry> defaultPick(const AppState& state) {
  const auto& catalogue = state.downloads.catalogue().catalogue;
  if (!catalogue || !state.hardware()) return std::nullopt;
  const auto* chosen =
      catalogue->beginnerPick(state.hardware()->memoryTier(), state.settings().useCase().value_or(UseCase::chat));
  if (!chosen) return std::nullopt;
  // The beginner pick is only a catalogue model; the matching entry is looked up by id because it
  // also carries the variant and the fit. If no entry has that id, there is no pick.
  for (const auto& entry : state.downloads.catalogueEntries())
    if (entry.model.id == chosen->id) return entry;
  return std::nullopt;
}

std::optional<CatalogueEntry> quickStartPick(const AppState& state) {
  return CatalogKit::CatalogueRanker::quickStartPick(state.downloads.catalogueEntries(), defaultPick(state),
                                                     state.settings().useCase().value_or(UseCase::chat));
}

std::optional<CatalogueEntry> pick(const AppState& state) {
  // The stored id may name any variant of an entry, so all are searched. An id that is no longer
  // listed falls through to the default pick.
  if (const auto& id = state.settings().onboardingPickVariantID()) {
    for (const auto& entry : state.downloads.catalogueEntries())
      for (const auto& v : entry.model.variants)
        if (v.id == *id) return entry;
  }
  return defaultPick(state);
}

void startPickDownload(AppState& state) {
  const auto chosen = pick(state);
  if (!chosen || !chosen->variant) return;
  clearStatusProblem(state);
  // No job means a fresh start, a failed job is resumed under its own id, and a job in another
  // state is left running or waiting as it is.
  const auto job = state.flows().downloads.downloadJob(chosen->variant->id);
  if (!job)
    state.flows().downloads.startDownload(*chosen->variant, chosen->model);
  else if (job->state == DownloadKit::DownloadState::failed)
    state.flows().downloads.resumeDownload(job->id);
}

// The first reason that applies is returned: manager, then memory, then disk space. An entry
// without a fit skips the memory test.
std::optional<std::string> downloadBlocker(const AppState& state, const CatalogueEntry& entry,
                                           std::optional<std::uint64_t> freeSpace) {
  if (!state.downloadManager()) return "Downloads aren\u2019t available right now. Try restarting Orvane.";
  if (entry.fit &&
      (entry.fit->result.label == FitKit::FitLabel::tight || entry.fit->result.label == FitKit::FitLabel::tooBig))
    return "This model needs more memory than this computer has.";
  if (!entry.variant) return std::nullopt;
  // A model already present or with a job needs no further space check.
  if (state.libraryModel(entry.variant->id) || state.flows().downloads.downloadJob(entry.variant->id))
    return std::nullopt;
  if (!freeSpace) return std::nullopt;
  // 5 % over the download, rounded up, and half a gigabyte to spare; in
  // 128-bit arithmetic so that no size wraps.
  const auto bytes = static_cast<unsigned __int128>(entry.variant->totalBytes());
  // Adding 99 before dividing rounds up: 10 bytes give 1149 / 100 = 11 rather than 10. A download
  // of 4,000,000,000 bytes therefore asks for 4,700,000,000, and exactly that much free space is
  // enough.
  const auto wanted = (bytes * 105 + 99) / 100 + 500'000'000;
  if (wanted <= *freeSpace) return std::nullopt;
  // Capped only for the message; the comparison above used the full width.
  const auto needed = static_cast<std::uint64_t>(std::min<unsigned __int128>(wanted, UINT64_MAX));
  return "Not enough disk space: this needs " + OrvaneCore::ByteSize::format(needed) + " and " +
         OrvaneCore::ByteSize::format(*freeSpace) +
         " is free. Free up some space or move the models folder in Settings \u2192 Storage.";
}

bool catalogueOffline(const AppState& state) {
  const auto& error = state.downloads.catalogue().lastError;
  return error && error->kind() == CatalogKit::CatalogueError::Case::offline;
}

void clearStatusProblem(AppState& state) {
  const auto& status = state.status.status();
  if (status && !std::holds_alternative<StatusItem::Loading>(status->value)) state.status.status.set(std::nullopt);
}

void startFirstDownload(AppState& state, const CatalogueEntry& pick, const std::optional<CatalogueEntry>& upgrade) {
  // Without a variant there is nothing to download, so neither the settings nor the step change.
  if (!pick.variant) return;
  auto& settings = state.settings();
  // Stored first, so that `pick` finds this choice on the download step, also after a restart.
  settings.onboardingPickVariantID.set(pick.variant->id);
  if (!state.libraryModel(pick.variant->id)) {
    const auto job = state.flows().downloads.downloadJob(pick.variant->id);
    if (!job || job->state == DownloadKit::DownloadState::failed) {
      clearStatusProblem(state);
      state.flows().downloads.startDownload(*pick.variant, pick.model);
    }
  }
  if (upgrade && upgrade->variant) {
    settings.onboardingUpgradeVariantID.set(upgrade->variant->id);
    // A failed upgrade is not restarted here; the background retry does that.
    if (!state.libraryModel(upgrade->variant->id) && !state.flows().downloads.downloadJob(upgrade->variant->id))
      state.flows().downloads.startDownload(*upgrade->variant, upgrade->model);
  } else {
    // Clears an upgrade left from an earlier choice, which would otherwise stay stored beside the
    // new pick.
    settings.onboardingUpgradeVariantID.set(std::nullopt);
  }
  goToStep(state, OnboardingStep::downloading);
}

void chooseAnotherModel(AppState& state) {
  state.chats.screen.set(SidebarItem::models());
  moveOnToStarters(state);
}

void importOwnModel(AppState& state) {
  // The step moves on before the chooser opens, so the flow does not depend on a file being
  // chosen.
  moveOnToStarters(state);
  state.flows().library.chooseModelFile();
}

FirstDownload firstDownload(const AppState& state) {
  FirstDownload d;
  d.pick = pick(state);
  if (d.pick && d.pick->variant) {
    d.localModel = state.libraryModel(d.pick->variant->id);
    d.job = state.flows().downloads.downloadJob(d.pick->variant->id);
  }
  // A library model outranks any job. With neither a model nor a job, which includes having no
  // pick at all, the phase is `stopped`.
  if (d.localModel)
    d.phase = FirstDownload::Phase::downloaded;
  else if (!d.job || d.job->state == DownloadKit::DownloadState::failed)
    d.phase = FirstDownload::Phase::stopped;
  else
    d.phase = FirstDownload::Phase::inProgress;
  return d;
}

std::optional<std::string> firstDownloadProblem(const AppState& state, const FirstDownload& download) {
  std::optional<std::string> base;
  const auto& status = state.status.status();
  if (const auto* error = status ? std::get_if<OrvaneCore::UserFacingError>(&status->value) : nullptr)
    base = error->message();
  // Outside the stopped phase only a status error is passed on, without the advice added below.
  if (download.phase != FirstDownload::Phase::stopped) return base;
  // The status line's error takes precedence, then the job's own error, then a general sentence,
  // so `base` is always set by the time it is dereferenced.
  if (!base) {
    if (download.job && download.job->error)
      base = *download.job->error;
    else if (!download.job)
      base = "The download didn\u2019t start.";
    else
      base = "The download stopped.";
  }
  return *base + " Try again, choose another model, or skip for now and download one later from Models.";
}

std::string memoryMessage(HardwareKit::MemoryTier tier) {
  using HardwareKit::MemoryTier;
  const std::string lead = "Memory is what limits AI models. ";
  switch (tier) {
    case MemoryTier::gb8: return lead + "With 8 GB, small and quick models run best.";
    case MemoryTier::gb16: return lead + "16 GB runs most everyday models well.";
    case MemoryTier::gb24:
    case MemoryTier::gb32: return lead + "You have room for capable mid-size models.";
    // Every tier not listed above ends here, so a new small tier would need its own case.
    default: return lead + "You have room for large, highly capable models.";
  }
}

std::optional<std::uint64_t> freeDiskBytes(std::optional<std::uint64_t> volume, std::optional<std::uint64_t> snapshot) {
  // Tests presence, not size: a volume reporting 0 bytes stays 0 and is not replaced by the
  // snapshot's figure.
  return volume ? volume : snapshot;
}

}  // namespace Orvane::Onboarding
