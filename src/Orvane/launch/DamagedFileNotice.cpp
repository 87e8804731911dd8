/*
 * Turns the list of store files set aside as damaged into one sentence on the status line, and
 * spares a returning user the first-run setup when the lost step was in such a file. The sentence
 * is shown once at registration and again, through the main executor, for each later report.
 */
#include <Orvane/launch/DamagedFileNotice.hpp>

#include <OrvaneCore/UserFacingError.hpp>

#include <Orvane/state/settings/AppSettings.hpp>
#include <Orvane/state/AppState.hpp>

namespace Orvane {

std::string damagedFilesText(const std::vector<sys::DamagedFile>& files) {
  if (files.size() == 1) {
    const auto& only = files.front();
    return only.file.filename().string() + " was damaged, so Orvane set it aside as " +
           only.keptAs.filename().string() + " and kept what it could read.";
  }
  std::string names;
  // Three names come out as "a, b and c"; the list must not be empty, which the caller checks
  // first.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (i > 0) names += i + 1 == files.size() ? " and " : ", ";
    names += files[i].file.filename().string();
  }
  return names +
         " were damaged, so Orvane set them aside (each beside its own file, named \".damaged-\" and a "
         "number) and kept what it could read.";
}

void tellOfDamagedFiles(AppState& state, const std::shared_ptr<sys::DamagedFiles>& files) {
  // Weak references keep the listener from prolonging the life of the state or the list; if either
  // is gone, nothing is shown.
  const auto show = [weak = std::weak_ptr<AppState>(state.shared_from_this()),
                     list = std::weak_ptr<sys::DamagedFiles>(files)] {
    const auto self = weak.lock();
    const auto damaged = list.lock();
    if (!self || !damaged) return;
    const auto found = damaged->take();
    if (found.empty()) return;
    self->status.status.set(StatusItem::error(OrvaneCore::UserFacingError::unknown(damagedFilesText(found))));
  };
  // Registering before the direct call means a report arriving between the two is still posted.
  files->setListener([main = &state.mainExecutor(), show] { main->post(show); });
  show();
}

void keepReturningUserPastOnboarding(const sys::SettingsStore& store, AppSettings& settings) {
  if (store.openedDamagedFile() && !settings.onboardingStep()) settings.onboardingStep.set("done");
}

}  // namespace Orvane
