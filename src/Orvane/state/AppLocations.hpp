// The application's fixed files and folders: the support folder under the
// data folder, logs and engine run records under the state folder, the
// catalogue cache and the per-user private folders (private-chat attachments,
// pasted pictures) under the cache folder. Describing a location creates
// nothing; `createAtLaunch` makes the folders the launch needs.
#pragma once

#include <filesystem>
#include <string_view>

#include <OrvaneCore/composer/PastedPictures.hpp>
#include <sys/Folders.hpp>

namespace Orvane {

struct AppLocations {
  std::filesystem::path support;  // $XDG_DATA_HOME/orvane
  std::filesystem::path state;    // $XDG_STATE_HOME/orvane
  std::filesystem::path cache;    // $XDG_CACHE_HOME/orvane

  static AppLocations from(const sys::Folders& folders);
  // From the process environment.
  static AppLocations current();

  std::filesystem::path supportFile(std::string_view name) const { return support / name; }
  std::filesystem::path supportFolder(std::string_view name) const { return support / name; }

  std::filesystem::path database() const { return supportFile("orvane.sqlite"); }
  std::filesystem::path attachments() const { return supportFolder("attachments"); }
  std::filesystem::path checkpoints() const { return supportFolder("checkpoints"); }
  std::filesystem::path privateCheckpointsFolder() const { return supportFolder("private-checkpoints"); }
  std::filesystem::path engines() const { return supportFolder("engines"); }
  std::filesystem::path chatQueue() const { return supportFile("chat-queue.json"); }
  std::filesystem::path loadOptions() const { return supportFile("model-load-options.json"); }
  std::filesystem::path speeds() const { return supportFile("model-speeds.json"); }
  std::filesystem::path agentQueue() const { return supportFile("agent-queue.json"); }
  std::filesystem::path apiUsage() const { return supportFile("api-usage.json"); }
  std::filesystem::path logsFolder() const { return state / "logs"; }
  std::filesystem::path run() const { return state / "run"; }
  std::filesystem::path catalogue() const { return cache / "catalogue"; }
  // Handed to engines that keep prompt caches on disk.
  std::filesystem::path promptCache() const { return cache / "prompt-cache"; }
  // Per-user folders (mode 0700), never in the shared temporary folder.
  std::filesystem::path privateAttachmentsFolder() const { return cache / "private-attachments"; }
  std::filesystem::path pastedPicturesFolder() const { return cache / OrvaneCore::PastedPictures::folderName; }

  // Creates the logs folder with its parents, and the two private folders
  // with mode 0700 (narrowing the mode of folders that already exist).
  // Throws std::filesystem::filesystem_error when a folder cannot be made.
  void createAtLaunch() const;
};

// Makes `folder` (and its parents) and gives it mode 0700; refuses a symbolic
// link in its place.
void makePrivateFolder(const std::filesystem::path& folder);

}  // namespace Orvane
