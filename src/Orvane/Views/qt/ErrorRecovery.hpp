// The one place that carries out the recovery an error names, against the
// root state, and copies an error's details for a bug report. The status
// strip, the recent errors and the agent's failed-turn card all use it.
#pragma once

#include <OrvaneCore/UserFacingError.hpp>

namespace Orvane {
class AppFlows;
class AppState;
class CatalogueFlow;
class ChatFlow;
class DownloadsFlow;
class EngineUpdates;
class LibraryFlow;
class LoadRoad;
}  // namespace Orvane

namespace OrvaneViews {

// The flows a recovery may start: a download again, a catalogue refresh, an
// engine check, a load, or one of the file choosers.
struct RecoveryFlows {
  Orvane::DownloadsFlow& downloads;
  Orvane::CatalogueFlow& catalogue;
  Orvane::EngineUpdates& engines;
  Orvane::LoadRoad& loading;
  Orvane::LibraryFlow& library;
  Orvane::ChatFlow& chat;
};

// Those of the program's flows, picked once by whoever makes a view model
// that recovers from errors.
RecoveryFlows recoveryFlows(Orvane::AppFlows& flows);

// Sets the status line to none while it shows an error or a roll-back
// offer; a load under way (or no status) is left as it is.
void clearErrorStatus(Orvane::AppState& state);

// Runs the action and returns once it is under way; actions that wait on
// other work start a task on the main executor and do not keep it.
void performRecovery(OrvaneCore::UserFacingError::Recovery recovery, const OrvaneCore::UserFacingError& error,
                     Orvane::AppState& state, const RecoveryFlows& flows);

// Replaces the clipboard's contents with the error's details as plain text.
void copyErrorDetails(const OrvaneCore::UserFacingError& error);

// The web page of a repository on the hub; empty for an identifier that is
// not a valid repository name.
std::string huggingFacePage(const Orvane::AppState& state, const std::string& repo);

}  // namespace OrvaneViews
