// Telling the user of the store files set aside as damaged (settings, the
// database, queues, records): once each, on the status line, one sentence for
// those found together. Files found before the root state exists (the
// settings, the database) wait in the list until it does.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <sys/SettingsStore.hpp>
#include <sys/StoreFile.hpp>

namespace Orvane {

class AppState;
class AppSettings;

// "settings.json was damaged, so Orvane set it aside as settings.json.damaged-1
// and kept what it could read." and the like for several.
std::string damagedFilesText(const std::vector<sys::DamagedFile>& files);

// Shows what the list holds now, and from then on each report as it comes,
// on the state's main executor.
void tellOfDamagedFiles(AppState& state, const std::shared_ptr<sys::DamagedFiles>& files);

// A returning user whose settings file was found damaged with its onboarding
// step lost is not sent through the first-launch setup again: the damaged
// file shows that an earlier run got that far.
void keepReturningUserPastOnboarding(const sys::SettingsStore& store, AppSettings& settings);

}  // namespace Orvane
