/*
 * Builds a private root state over a database in its own folder, fills its memory store with
 * samples and photographs the memory page from it. The store is filled once and serves both looks,
 * while a new window model is made for every picture. The page loads its data in the background,
 * so the main executor is pumped until loading ends before the picture is taken.
 */
#include "MemorySettingsScreens.hpp"

#include "ScreenRootState.hpp"
#include "SettingsScreens.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <ChatKit/memory/MemoryStore.hpp>
#include <sql/Database.hpp>

#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppState.hpp>
#include <Orvane/Views/datasettings/MemorySettingsModel.hpp>
#include <Orvane/Views/window/SettingsWindowModel.hpp>

namespace memorysettingsscreens {

namespace fs = std::filesystem;
using ChatKit::MemoryItem;
using ChatKit::MemoryKind;
using ChatKit::MemoryScope;

// A failed grab adds one to the result and the loops go on, so the return value lies between 0 and
// 4: two looks, each with the editor closed and open.
int memorySettingsScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "memory-settings";
  fs::create_directories(folder);
  // A named local lasts until the function returns. Being declared before the database, the store
  // and the root, it is destroyed after them.
  const screenstate::ScreenPrivateHome privateHome(folder);
  const OrvaneCore::Keychain keychain{"com.brisvale.orvane.screens"};
  const auto database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder / "orvane.sqlite"));
  const auto memories = std::make_shared<ChatKit::MemoryStore>(*database);
  screenstate::ScreenRootState root(folder, memories);
  root.settings.mode.set(Orvane::AppMode::power);
  root.settings.memoryRetentionDays.set(90);

  // A pinned memory about the user, a project's and an agent's taken from a
  // chat, and a new one that the picture with the editor opens.
  const auto now = std::chrono::system_clock::now();
  const auto chat = OrvaneCore::UUID::random();
  // Ages count back from the one `now`, so the rows keep their distances from each other. With 900
  // and 30 a memory is 900 hours old and was last used 30 hours ago; an empty `usedHoursAgo`
  // leaves the last use unset. Memories from a chat share one chat id.
  const auto remember = [&](const MemoryScope& scope, MemoryKind kind, std::string text, bool fromChat, int ageHours,
                            std::optional<int> usedHoursAgo, std::int64_t uses, bool pinned) {
    return memories->add(
        MemoryItem(OrvaneCore::UUID::random(), scope, kind, std::move(text),
                   fromChat ? std::optional(chat) : std::nullopt, now - std::chrono::hours(ageHours),
                   usedHoursAgo ? std::optional(now - std::chrono::hours(*usedHoursAgo)) : std::nullopt, uses, pinned,
                   std::nullopt, std::nullopt));
  };
  remember(MemoryScope::global(), MemoryKind::profile, "The user is allergic to nuts.", false, 900, 30, 7, true);
  remember(MemoryScope::project(OrvaneCore::UUID::random()), MemoryKind::fact,
           "The project's API runs on Postgres 16 with the pgvector extension.", true, 200, 26, 2, false);
  remember(MemoryScope::agent("Reviewer"), MemoryKind::fact,
           "Prefers small pull requests with a test for every fixed fault, and review notes written as questions "
           "rather than orders.",
           true, 100, std::nullopt, 0, false);
  // The stored item is kept because its id opens the editor below.
  const auto edited =
      remember(MemoryScope::global(), MemoryKind::episode, "Moved to Oslo in March.", false, 2, std::nullopt, 0, false);
  memories->bump(ChatKit::MemoryStore::Counter::recalls, 14);
  memories->bump(ChatKit::MemoryStore::Counter::extractions, 12);
  memories->bump(ChatKit::MemoryStore::Counter::extractionFailures, 2);

  int failures = 0;
  for (const bool dark : {false, true}) {
    screenstate::applyScreenLook(dark);
    const std::string suffix = dark ? "-dark.png" : "-light.png";
    for (const bool editing : {false, true}) {
      // The tab is chosen before the window model is made.
      root.state->links.settingsTab.set(OrvaneCore::SettingsSection::memory);
      OrvaneViews::SettingsWindowModel model(
          *root.state, {.general = {},
                        .keychain = keychain,
                        .data = {.exportDiagnostics = {}, .keychain = keychain, .webSearchTransport = {}}});
      auto* page = qobject_cast<OrvaneViews::MemorySettingsModel*>(model.data()->property("memory").value<QObject*>());
      // The list and the counts are read off the main thread.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (page->loading() && std::chrono::steady_clock::now() < until) root.main.runUntilIdle();
      // The editor opens after the wait, which ends when loading is over or after five seconds at
      // the latest.
      if (editing) {
        page->edit(QString::fromStdString(edited.id.uuidString()));
      }
      const std::string name = editing ? "settings-memory-editing" : "settings-memory";
      if (!settingsscreens::grabSettingsWindow(engine, model, output / (name + suffix), 900, grab)) ++failures;
    }
  }
  // The last window model is gone by now, while the root and its store are still alive for work
  // left on the executor.
  root.main.runUntilIdle();
  return failures;
}

}  // namespace memorysettingsscreens
