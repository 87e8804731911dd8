#include "MemorySettingsScreens.hpp"

#include "ScreenRootState.hpp"

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>

#include <ChatKit/memory/MemoryStore.hpp>
#include <conc/Clock.hpp>
#include <conc/MainExecutor.hpp>
#include <sys/SettingsStore.hpp>

#include <Orvane/AppDatabase.hpp>
#include <Orvane/AppState.hpp>
#include <Orvane/Views/datasettings/MemorySettingsModel.hpp>
#include <Orvane/Views/settings/SettingsWindowModel.hpp>

namespace memorysettingsscreens {

namespace fs = std::filesystem;
using ChatKit::MemoryItem;
using ChatKit::MemoryKind;
using ChatKit::MemoryScope;

int memorySettingsScreens(QQmlEngine& engine, const fs::path& home, const fs::path& output, const Grab& grab) {
  const fs::path folder = home / "memory-settings";
  fs::create_directories(folder / "models");
  // The window's token page reads a file store in this folder, never the user's secrets.
  const char* configBefore = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> config = configBefore ? std::optional<std::string>(configBefore) : std::nullopt;
  const char* storeBefore = std::getenv("ORVANE_SECRET_STORE");
  const std::optional<std::string> secrets = storeBefore ? std::optional<std::string>(storeBefore) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("ORVANE_SECRET_STORE", "file", 1);
  const OrvaneCore::Keychain keychain{"com.brisvale.orvane.screens"};

  sys::SettingsStore defaults(folder / "settings.json");
  Orvane::AppSettings settings(defaults);
  settings.onboardingStep.set("done");
  settings.mode.set(Orvane::AppMode::power);
  settings.memoryRetentionDays.set(90);
  conc::MainExecutor main;
  conc::ManualClock clock;
  const auto database = std::make_shared<sql::Database>(Orvane::openAppDatabase(folder / "orvane.sqlite"));
  const auto memories = std::make_shared<ChatKit::MemoryStore>(*database);
  const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder));
  auto state = Orvane::AppState::make(Orvane::AppStateServices{
      .defaults = defaults,
      .settings = settings,
      .mainExecutor = main,
      .clock = clock,
      .locations = locations,
      .database = database,
      .memories = memories,
      .modelsRoot = StorageKit::ModelsRoot(folder / "models"),
      .pastedPictures = OrvaneCore::PastedPictures{locations.pastedPicturesFolder()},
  });

  const auto now = std::chrono::system_clock::now();
  const auto hours = [](int n) { return std::chrono::hours(n); };
  const auto chat = OrvaneCore::UUID::random();
  const auto remember = [&](const MemoryScope& scope, MemoryKind kind, std::string text, bool fromChat, int ageHours,
                            std::optional<int> usedHoursAgo, std::int64_t uses, bool pinned) {
    return memories->add(MemoryItem(OrvaneCore::UUID::random(), scope, kind, std::move(text),
                                    fromChat ? std::optional(chat) : std::nullopt, now - hours(ageHours),
                                    usedHoursAgo ? std::optional(now - hours(*usedHoursAgo)) : std::nullopt, uses,
                                    pinned, std::nullopt, std::nullopt));
  };
  remember(MemoryScope::global(), MemoryKind::profile, "The user is allergic to nuts.", false, 900, 30, 7, true);
  remember(MemoryScope::project(OrvaneCore::UUID::random()), MemoryKind::fact,
           "The project's API runs on Postgres 16 with the pgvector extension.", true, 200, 26, 2, false);
  remember(MemoryScope::agent("Reviewer"), MemoryKind::fact,
           "Prefers small pull requests with a test for every fixed fault, and review notes written as questions "
           "rather than orders.",
           true, 100, std::nullopt, 0, false);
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
      const std::string name = editing ? "settings-memory-editing" : "settings-memory";
      state->setSettingsTab(OrvaneCore::SettingsSection::memory);
      OrvaneViews::SettingsWindowModel model(
          *state, {.general = {},
                   .keychain = keychain,
                   .data = {.exportDiagnostics = {}, .keychain = keychain, .webSearchTransport = {}}});
      auto* page = qobject_cast<OrvaneViews::MemorySettingsModel*>(model.data()->property("memory").value<QObject*>());
      // The list and the counts come from the store off the main thread.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (page->loading() && std::chrono::steady_clock::now() < until) main.runUntilIdle();
      if (editing) {
        page->edit(QString::fromStdString(edited.id.uuidString()));
        page->setEditText("Moved to Oslo in March 2025.");
      }
      QQmlComponent component(&engine, QUrl("qrc:/qt/qml/Orvane/Views/SettingsWindow.qml"));
      std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(
          component.createWithInitialProperties({{"settings", QVariant::fromValue<QObject*>(&model)}})));
      if (!window) {
        std::cerr << name << ": " << component.errorString().toStdString() << "\n";
        ++failures;
        continue;
      }
      window->resize(920, 1100);
      if (!grab(*window, output / (name + suffix))) ++failures;
      window.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  main.runUntilIdle();
  const auto restore = [](const char* variable, const std::optional<std::string>& value) {
    if (value)
      ::setenv(variable, value->c_str(), 1);
    else
      ::unsetenv(variable);
  };
  restore("XDG_CONFIG_HOME", config);
  restore("ORVANE_SECRET_STORE", secrets);
  return failures;
}

}  // namespace memorysettingsscreens
