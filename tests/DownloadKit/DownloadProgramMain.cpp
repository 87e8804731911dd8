// A small download program that tests start as a child process, so a
// download can be killed mid-file and picked up by another process:
//   download-program <database> enqueue <hub URL> <repo> <path> <size> <sha256> <folder>
//     adds a job for one GGUF file of the repository and runs the queue;
//   download-program <database> resume
//     runs what the persisted queue holds (rows left running are queued again).
// Either way it waits until the queue is idle and prints each job's id, state
// and error, one job a line; it exits 0 when every job is done.
#include <DownloadKit/DownloadManager.hpp>
#include <DownloadKit/DownloadMigrations.hpp>
#include <StorageKit/LocalModel.hpp>
#include <sql/Migrator.hpp>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  using namespace DownloadKit;
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool enqueue = args.size() == 8 && args[1] == "enqueue";
  if (!enqueue && !(args.size() == 2 && args[1] == "resume")) {
    std::cerr << "usage: download-program <database> enqueue <hub> <repo> <path> <size> <sha256> <folder>\n"
                 "       download-program <database> resume\n";
    return 2;
  }
  try {
    auto db = sql::Database::open(args[0]);
    sql::Migrator migrator;
    StorageKit::LibraryMigrations::registerMigrations(migrator);
    DownloadMigrations::registerMigrations(migrator);
    migrator.migrate(db);
    StorageKit::VolumeEnvironment volumes;
    volumes.volumeUUID = [](const std::filesystem::path&) -> std::optional<std::string> { return std::nullopt; };
    volumes.isMounted = [](const std::filesystem::path&) { return true; };
    StorageKit::ModelLibrary library(db, StorageKit::ModelLibrary::ChangeCallback{}, volumes);
    DownloadManager::Configuration config;
    config.retryDelays = {};
    DownloadManager manager(db, library, config);
    if (enqueue) {
      const auto file =
          DownloadFile::huggingFace(args[3], args[4], std::stoull(args[5]), args[6], false, "main", args[2]);
      manager.enqueue(DownloadRequest(args[3], args[3], args[3], {file}, args[7], {}));
      std::cerr << "enqueued\n";
    }
    manager.start();
    manager.waitUntilIdle();
    bool allDone = true;
    for (const auto& job : manager.jobs()) {
      std::cout << job.id << ' ' << rawValue(job.state) << ' ' << job.error.value_or("") << '\n';
      allDone = allDone && job.state == DownloadState::done;
    }
    return allDone ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "download-program: " << e.what() << '\n';
    return 1;
  }
}
