/*
 * Drives the engine installer through installs, rollbacks, blocking and concurrent installs, then
 * checks what is left on disk. The state under test is the folder tree below rig.installs: one
 * folder per version, a ".tmp" work folder, "current.json" naming the active build and
 * "blocked.json" listing refused ones. Calls to the installer go through rig.install or rig.await,
 * and the assertions compare folder names and parsed JSON instead of the installer's own view.
 * Steps within a test build on the state the step before left, so their order matters.
 */
#include <UpdaterKit/EngineInstaller.hpp>

#include <thread>

#include <gtest/gtest.h>

#include <EngineKit/EngineRegistry.hpp>

#include "InstallFixtures.hpp"

namespace UpdaterKit {
namespace {

namespace fs = std::filesystem;
using installfixtures::InstallRig;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
using Folders = std::set<std::string>;

// The parse result is dereferenced unchecked, so the text must be a version that parse accepts;
// that holds for the literals used here.
EngineVersion actVersion(const char* text) { return *EngineVersion::parse(text); }

// A version folder made by hand, with or without its program.
void versionFolder(InstallRig& rig, const std::string& name, bool runnable = true) {
  const fs::path folder = rig.installs / "llama.cpp" / name;
  fs::create_directories(folder);
  // The script gets 1 whatever the folder is called, so tests using these folders judge a build by
  // its folder name and by whether the program is there, not by the version it would report.
  if (runnable) installfixtures::putFile(folder / "llama-server", installfixtures::llamaScript(1), true);
}

// Lists one level only, with ".tmp" and folders that are no versions included. The iterator throws
// when "llama.cpp" doesn't exist, so an install or versionFolder has to come first.
Folders llamaFolders(const InstallRig& rig) {
  Folders out;
  for (const auto& entry : fs::directory_iterator(rig.installs / "llama.cpp"))
    out.insert(entry.path().filename().string());
  return out;
}

TEST(EngineActivation, InstallsKeepTheActiveAndThePreviousBuild) {
  InstallRig rig;
  versionFolder(rig, "b12000");
  versionFolder(rig, "b12100");
  versionFolder(rig, "notes");
  ASSERT_TRUE(
      std::holds_alternative<EngineKit::EngineInstall>(rig.install(rig.serve("b12451", rig.llamaBuild(12451)))));
  // Nothing was active before, so there is no previous build to keep: b12000 and b12100 both go.
  // "notes" is no version name and is left alone.
  EXPECT_EQ(llamaFolders(rig), (Folders{".tmp", "b12451", "notes"}));

  ASSERT_TRUE(
      std::holds_alternative<EngineKit::EngineInstall>(rig.install(rig.serve("b12452", rig.llamaBuild(12452)))));
  ASSERT_TRUE(
      std::holds_alternative<EngineKit::EngineInstall>(rig.install(rig.serve("b12453", rig.llamaBuild(12453)))));
  // With b12453 active, b12452 is the previous build and stays, while b12451, now two steps back,
  // is deleted.
  EXPECT_EQ(llamaFolders(rig), (Folders{".tmp", "b12452", "b12453", "notes"}));
  // The list is newest first and leaves out ".tmp" and "notes".
  EXPECT_EQ(rig.await(rig.installer->installedVersions(EngineID::llamaCpp)),
            (std::vector<EngineVersion>{actVersion("b12453"), actVersion("b12452")}));

  // Reinstalling the active build exchanges the folders: the new files are
  // in place, the old ones went with the staging folder.
  const fs::path active = rig.installs / "llama.cpp" / "b12453";
  // A marker that no archive contains: if the new files were merely unpacked over the old folder,
  // it would survive.
  installfixtures::putFile(active / "stale", "old");
  ASSERT_TRUE(
      std::holds_alternative<EngineKit::EngineInstall>(rig.install(rig.serve("b12453", rig.llamaBuild(12453)))));
  EXPECT_FALSE(fs::exists(active / "stale"));
  EXPECT_TRUE(fs::exists(active / "llama-server"));
  EXPECT_EQ(nlohmann::json::parse(rig.current()), nlohmann::json({{"llama.cpp", "b12453"}}));
  // The build replaced has the same version as the new one, so active and previous are both b12453
  // and b12452 loses its place.
  EXPECT_EQ(llamaFolders(rig), (Folders{".tmp", "b12453", "notes"}));

  // A replacement interrupted earlier left only the backup: it is put back
  // before the new build takes its place.
  fs::rename(active, rig.installs / "llama.cpp" / ".tmp" / "b12453.old");
  ASSERT_TRUE(
      std::holds_alternative<EngineKit::EngineInstall>(rig.install(rig.serve("b12453", rig.llamaBuild(12453)))));
  EXPECT_TRUE(fs::exists(active / "llama-server"));
  // The listing names version folders without their contents. No "b12453.old" may remain below
  // ".tmp", or a later install could mistake it for an interrupted replacement.
  EXPECT_EQ(rig.leftovers(),
            (Folders{"current.json", "llama.cpp", "llama.cpp/.tmp", "llama.cpp/b12453", "llama.cpp/notes"}));

  // "current.json" cannot be replaced: the build lies in its folder, the
  // record still names the build before, the archive stays for another try.
  fs::remove(rig.installs / "current.json");
  // A folder at the file's path makes the write fail while the rest of the install can still
  // succeed.
  fs::create_directory(rig.installs / "current.json");
  const auto unrecorded = rig.install(rig.serve("b12455", rig.llamaBuild(12455)));
  EXPECT_EQ(installfixtures::installError(unrecorded).kind(), EngineInstallError::Case::io);
  EXPECT_TRUE(fs::exists(rig.installs / "llama.cpp" / "b12455" / "llama-server"));
  // "current.json" in this set is the folder made above. b12453 is still there too: old builds
  // aren't cleared away when the new one could not be recorded.
  EXPECT_EQ(rig.leftovers(), (Folders{"current.json", "llama.cpp", "llama.cpp/.tmp", "llama.cpp/.tmp/b12455.tar.gz",
                                      "llama.cpp/b12453", "llama.cpp/b12455", "llama.cpp/notes"}));
  // Removes the empty folder, then writes the record afresh, so that the installs below start from
  // b12453 as the active build.
  fs::remove(rig.installs / "current.json");
  EngineKit::EngineRegistry::writeCurrent({{"llama.cpp", "b12453"}}, rig.installs);

  // A blocked version that is installed again leaves the list.
  rig.await(rig.installer->block(actVersion("b12454"), EngineID::llamaCpp));
  // A second blocked version that is not installed, to show that only the installed one leaves the
  // list.
  rig.await(rig.installer->block(actVersion("b12460"), EngineID::llamaCpp));
  ASSERT_TRUE(
      std::holds_alternative<EngineKit::EngineInstall>(rig.install(rig.serve("b12454", rig.llamaBuild(12454)))));
  EXPECT_EQ(nlohmann::json::parse(rig.blocked()), nlohmann::json::parse(R"({"llama.cpp": ["b12460"]})"));
}

// Each block has a rig of its own, so records and folders from one case can't influence the next.
TEST(EngineActivation, RollBack) {
  {
    // One installed build: back to the shipped one, the build blocked and gone.
    InstallRig rig;
    versionFolder(rig, "b12451");
    versionFolder(rig, "notes");
    // The mlx entry is there to show that rolling back one engine keeps the record of the others.
    EngineKit::EngineRegistry::writeCurrent({{"llama.cpp", "b12451"}, {"mlx", "1.4.0"}}, rig.installs);
    // No value means that no other installed build can take over and the shipped one will run.
    // Asking for the target changes nothing, so the rollback after it finds the same state.
    EXPECT_EQ(rig.await(rig.installer->rollbackTarget(EngineID::llamaCpp)), std::nullopt);
    EXPECT_EQ(rig.await(rig.installer->rollBack(EngineID::llamaCpp)), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(rig.current()), nlohmann::json({{"mlx", "1.4.0"}}));
    EXPECT_EQ(nlohmann::json::parse(rig.blocked()), nlohmann::json::parse(R"({"llama.cpp": ["b12451"]})"));
    // No ".tmp" is expected here, since no install has run in this rig.
    EXPECT_EQ(llamaFolders(rig), (Folders{"notes"}));
    EXPECT_TRUE(rig.logged("rolled back llama.cpp from b12451 to bundled"));
  }
  {
    // No active entry: the newest runnable build becomes active, nothing is
    // blocked or deleted.
    InstallRig rig;
    versionFolder(rig, "b12451");
    versionFolder(rig, "b12452");
    EXPECT_EQ(rig.await(rig.installer->rollBack(EngineID::llamaCpp)), actVersion("b12452"));
    EXPECT_EQ(nlohmann::json::parse(rig.current()), nlohmann::json({{"llama.cpp", "b12452"}}));
    EXPECT_FALSE(fs::exists(rig.installs / "blocked.json"));
    EXPECT_EQ(llamaFolders(rig), (Folders{"b12451", "b12452"}));
    EXPECT_TRUE(rig.logged("rolled back llama.cpp from none to b12452"));
  }
  {
    // A newer build without its program is skipped.
    InstallRig rig;
    versionFolder(rig, "b12453", false);
    versionFolder(rig, "b12452");
    versionFolder(rig, "b12451");
    EngineKit::EngineRegistry::writeCurrent({{"llama.cpp", "b12451"}}, rig.installs);
    // The target is the newest runnable build other than the active one, even if it is newer than
    // the active one: from b12451 the rollback goes up to b12452.
    EXPECT_EQ(rig.await(rig.installer->rollbackTarget(EngineID::llamaCpp)), actVersion("b12452"));
    EXPECT_EQ(rig.await(rig.installer->rollBack(EngineID::llamaCpp)), actVersion("b12452"));
    // b12451 was active and is deleted; b12453 was passed over for lack of a program but keeps its
    // folder.
    EXPECT_EQ(llamaFolders(rig), (Folders{"b12452", "b12453"}));
  }
  {
    // Nothing installed: "current.json" is still written, other engines kept.
    InstallRig rig;
    EXPECT_EQ(rig.await(rig.installer->rollBack(EngineID::llamaCpp)), std::nullopt);
    // With no other engine recorded the file holds an empty object, which differs from having no
    // file.
    EXPECT_EQ(nlohmann::json::parse(rig.current()), nlohmann::json::object());
    EXPECT_FALSE(fs::exists(rig.installs / "blocked.json"));
    EXPECT_TRUE(rig.logged("rolled back llama.cpp from none to bundled"));
  }
  {
    // "current.json" cannot be written: nothing else changes.
    InstallRig rig;
    versionFolder(rig, "b12451");
    EngineKit::EngineRegistry::writeCurrent({{"llama.cpp", "b12451"}}, rig.installs);
    fs::remove(rig.installs / "current.json");
    fs::create_directory(rig.installs / "current.json");
    // The failure arrives as an exception from await, so reaching the next line already means the
    // test has failed.
    try {
      rig.await(rig.installer->rollBack(EngineID::llamaCpp));
      ADD_FAILURE() << "rolled back";
    } catch (const EngineInstallError& e) {
      EXPECT_EQ(e.kind(), EngineInstallError::Case::io);
    }
    // The record has to be written before the old build is blocked or deleted. In another order, a
    // failed write would leave "current.json" naming a build that is gone.
    EXPECT_EQ(llamaFolders(rig), (Folders{"b12451"}));
    EXPECT_FALSE(fs::exists(rig.installs / "blocked.json"));
  }
}

TEST(EngineActivation, BlockedVersions) {
  InstallRig rig;
  const auto blocked = [&] { return rig.await(rig.installer->blockedVersions(EngineID::llamaCpp)); };
  rig.await(rig.installer->block(actVersion("b9999"), EngineID::llamaCpp));
  rig.await(rig.installer->block(actVersion("b10000"), EngineID::llamaCpp));
  // Blocking b9999 a second time must not list it twice.
  rig.await(rig.installer->block(actVersion("b9999"), EngineID::llamaCpp));
  rig.await(rig.installer->block(actVersion("1.4.0"), EngineID::mlx));
  // The array is in text order, not build order: "b10000" comes before "b9999" because '1' sorts
  // before '9'.
  EXPECT_EQ(nlohmann::json::parse(rig.blocked()),
            nlohmann::json::parse(R"({"llama.cpp": ["b10000", "b9999"], "mlx": ["1.4.0"]})"));
  EXPECT_EQ(blocked(), (std::unordered_set<EngineVersion>{actVersion("b9999"), actVersion("b10000")}));

  rig.await(rig.installer->unblock(actVersion("b9999"), EngineID::llamaCpp));
  rig.await(rig.installer->unblock(actVersion("b10000"), EngineID::llamaCpp));
  // Once its last version is unblocked, the engine's key goes too instead of staying with an empty
  // array.
  EXPECT_EQ(nlohmann::json::parse(rig.blocked()), nlohmann::json::parse(R"({"mlx": ["1.4.0"]})"));

  // A corrupt list reads as empty; unblocking an unlisted version leaves it
  // alone; the next block replaces it.
  installfixtures::putFile(rig.installs / "blocked.json", "{not json");
  EXPECT_TRUE(blocked().empty());
  rig.await(rig.installer->unblock(actVersion("b1"), EngineID::llamaCpp));
  // The damaged text is compared byte for byte: an unblock with nothing to remove must not rewrite
  // the file.
  EXPECT_EQ(rig.blocked(), "{not json");
  rig.await(rig.installer->block(actVersion("b1"), EngineID::llamaCpp));
  EXPECT_EQ(nlohmann::json::parse(rig.blocked()), nlohmann::json::parse(R"({"llama.cpp": ["b1"]})"));
}

TEST(EngineActivation, ASecondInstallOfTheSameBuildJoinsTheFirst) {
  InstallRig rig;
  const auto release = rig.serve("b12451", rig.llamaBuild(12451));
  rig.hub.clearRequests();
  // The 500 ms delay keeps the first download waiting while the second install starts about 100 ms
  // in. If it were shorter than the sleep below, the second call could find the first one finished
  // and would test nothing.
  rig.hub.setDelay(std::chrono::milliseconds(500));
  auto first = conc::spawn(conc::globalExecutor(), rig.installer->install(release, EngineID::llamaCpp));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto second = conc::spawn(conc::globalExecutor(), rig.installer->install(release, EngineID::llamaCpp));
  // The installer still answers while the download waits.
  EXPECT_EQ(rig.await(rig.installer->rollbackTarget(EngineID::llamaCpp)), std::nullopt);
  // Shows that the answer above came while the first install was still running, not after it.
  EXPECT_FALSE(first.isDone());
  // Both callers get the same result, and the single request below shows that the second one
  // started no download of its own.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ(rig.hub.requestCount(), 1u);
}

}  // namespace
}  // namespace UpdaterKit
