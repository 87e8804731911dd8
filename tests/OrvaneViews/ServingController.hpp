// The local server's owner with a real server for views tests: an empty
// library over a database in `folder` and an engine manager without engine
// builds (the server listens without one), and a way to stop it again.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include <EngineKit/EngineManager.hpp>
#include <HardwareKit/HardwareSnapshot.hpp>
#include <OrvaneCore/desktop/Keychain.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <conc/MainExecutor.hpp>
#include <sql/Database.hpp>
#include <sys/Folders.hpp>

#include <Orvane/server/APIServerController.hpp>
#include <Orvane/launch/AppDatabase.hpp>
#include <Orvane/state/AppLocations.hpp>
#include <Orvane/state/settings/AppSettings.hpp>

namespace ViewsTest {

struct ServingController {
  std::shared_ptr<sql::Database> database;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<EngineKit::EngineManager> engine;
  std::shared_ptr<Orvane::APIServerController> server;

  ServingController(const std::filesystem::path& folder, Orvane::AppSettings& settings, conc::Executor& main,
                    OrvaneCore::Keychain keychain, HardwareKit::HardwareSnapshot hardware) {
    const auto locations = Orvane::AppLocations::from(sys::Folders::under(folder / "server"));
    database = std::make_shared<sql::Database>(Orvane::openAppDatabase(locations.database()));
    library = std::make_shared<StorageKit::ModelLibrary>(*database);
    std::filesystem::create_directories(folder / "helpers");
    engine = EngineKit::EngineManager::make(EngineKit::EngineManager::Configuration{
        EngineKit::EngineRegistry(folder / "helpers", std::nullopt), std::nullopt, std::nullopt, {}, {}, 2});
    server = std::make_shared<Orvane::APIServerController>(
        Orvane::APIServerController::Inputs{
            .engine = engine, .library = library, .hardware = std::move(hardware), .keychain = std::move(keychain)},
        settings, main);
  }

  // Stops a running server; `pumpUntil` runs the main executor and the Qt
  // events until its condition holds.
  void stop(conc::Executor& main, const std::function<bool(const std::function<bool()>&)>& pumpUntil) {
    if (!server->isRunning()) return;
    conc::spawn(main, server->stop());
    pumpUntil([&] { return !server->isRunning(); });
  }
};

}  // namespace ViewsTest
