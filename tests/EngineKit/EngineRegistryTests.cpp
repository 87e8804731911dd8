/*
 * Checks how the registry picks an engine's program from builds laid out in a scratch folder:
 * shipped builds under helpers, downloaded builds under engines as named by current.json, and a
 * llama-server in the search folders. The fixture writes small script files to make a build
 * present, and in most tests a fresh registry is then asked for its choice, so the files on disk
 * at that moment decide the result. Path rules, the version rule and the writing of current.json
 * are checked alongside, because the choice rests on them.
 */
#include "EngineKit/EngineRegistry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include <unistd.h>

#include "support/TempDirectory.hpp"

using namespace EngineKit;
using OrvaneCore::EngineID;
using OrvaneCore::EngineVersion;
namespace fs = std::filesystem;

namespace {

class EngineRegistryTest : public testing::Test {
 protected:
  fs::path helpers() const { return root / "helpers"; }
  fs::path engines() const { return root / "engines"; }
  // Builds a new registry on every call, so a test may change the files between two calls and see
  // the effect. Passing false leaves out the engines folder altogether, which is a different case
  // from an engines folder that has no current.json.
  EngineRegistry registry(bool withInstalls = true) const {
    return EngineRegistry(helpers(), withInstalls ? std::optional<fs::path>(engines()) : std::nullopt);
  }

  // Makes a build present and returns its path for comparison with executableURL. The script
  // prints nothing, so the versions expected for these builds can only come from their folder
  // names.
  static fs::path program(const fs::path& path, bool executable = true) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its permissions are set below.
    std::ofstream(path) << "#!/bin/sh\n";
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return path;
  }
  fs::path bundledLlama(const std::string& folder, bool executable = true) const {
    return program(helpers() / "llama-cpp" / folder / "llama-server", executable);
  }
  fs::path bundledHelper(const std::string& folder) const {
    return program(helpers() / "mlx" / folder / "orvane-mlx-helper");
  }
  void writeCurrentText(const std::string& text) const {
    fs::create_directories(engines());
    std::ofstream(engines() / "current.json") << text;
  }

  // Must stay above root: members are initialised in declaration order, and root takes its value
  // from this one.
  TestSupport::TempDirectory folder_;
  fs::path root = folder_.path();
};

// Dereferences the parse result unchecked, so the text has to be a valid version.
EngineVersion v(const char* text) { return *EngineVersion::parse(text); }

}  // namespace

TEST_F(EngineRegistryTest, BundledBuildIsTheHighestUsableVersion) {
  // Build 12450 is one below the lowest accepted build, 12451, and .DS_Store is no version at all,
  // so nothing qualifies even though a program file exists.
  bundledLlama("b12450");
  fs::create_directories(helpers() / "llama-cpp" / ".DS_Store");
  EXPECT_EQ(registry().bundledInstall(EngineID::llamaCpp), std::nullopt);

  bundledLlama("b12451");
  auto newest = bundledLlama("b12600");
  // The highest number loses because its file lacks the execute permission: of 12450, 12451, 12600
  // and 12700, the answer is 12600.
  bundledLlama("b12700", /*executable=*/false);
  auto chosen = registry().bundledInstall(EngineID::llamaCpp);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->version, EngineVersion::build(12600));
  EXPECT_EQ(chosen->executableURL, newest);
  EXPECT_EQ(chosen->source, EngineInstall::Source::bundled);

  // Shipped folders may spell the dots of a version as underscores, so 0_4_1 is read as 0.4.1. The
  // b5 folder holds a program too, but mlx does not take build numbers, so it does not compete.
  auto helper = bundledHelper("0_4_1");
  bundledHelper("b5");
  auto mlx = registry().bundledInstall(EngineID::mlx);
  ASSERT_TRUE(mlx);
  EXPECT_EQ(mlx->version, v("0.4.1"));
  EXPECT_EQ(mlx->executableURL, helper);
}

TEST_F(EngineRegistryTest, AmongEqualVersionsTheFirstListedWins) {
  bundledHelper("0_4_1");
  bundledHelper("0.4.1");
  // Both folder names mean version 0.4.1, so only the listing order separates them. That order is
  // unspecified, so the test takes the first entry from its own listing instead of assuming one of
  // the names.
  fs::path first = *fs::directory_iterator(helpers() / "mlx");
  auto mlx = registry().bundledInstall(EngineID::mlx);
  ASSERT_TRUE(mlx);
  EXPECT_EQ(mlx->executableURL, first / EngineRegistry::executableRelativePath(EngineID::mlx));
}

TEST_F(EngineRegistryTest, UnusableActivationFilesGiveNoDownloadedBuild) {
  // This build is usable throughout the test, so each empty answer below comes from the activation
  // file or the lack of an engines folder, not from a missing program.
  program(engines() / "llama.cpp" / "b12500" / "llama-server");
  EXPECT_EQ(registry(false).installedInstall(EngineID::llamaCpp), std::nullopt);
  EXPECT_EQ(registry().installedInstall(EngineID::llamaCpp), std::nullopt);  // no current.json
  // In turn: an array instead of an object, a number as version, no JSON, a non-string value for
  // another engine, a prefixed version, and a dotted version, which llama.cpp does not accept. The
  // fourth shows that one bad value spoils the whole file, even when the llama.cpp entry is fine.
  for (const char* text :
       {R"(["llama.cpp"])", R"({"llama.cpp": 12500})", "not json", R"({"llama.cpp": "b12500", "mlx": 1})",
        R"({"llama.cpp": "bundled-b12500"})", R"({"llama.cpp": "1.0.0"})"}) {
    writeCurrentText(text);
    EXPECT_EQ(registry().installedInstall(EngineID::llamaCpp), std::nullopt) << text;
  }
  // An unknown engine name is tolerated as long as its value is a string.
  writeCurrentText(R"({"llama.cpp": "b12500", "other": "x"})");
  auto installed = registry().installedInstall(EngineID::llamaCpp);
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->source, EngineInstall::Source::installed);
  EXPECT_EQ(installed->executableURL, engines() / "llama.cpp" / "b12500" / "llama-server");
}

TEST_F(EngineRegistryTest, ChoiceBetweenShippedAndDownloadedBuilds) {
  // Neither folder has been created yet, and that gives an empty result, not an error.
  EXPECT_TRUE(registry().installs().empty());

  bundledLlama("b12600");
  program(engines() / "llama.cpp" / "b12500" / "llama-server");
  program(engines() / "llama.cpp" / "b12600" / "llama-server");
  auto helper = bundledHelper("0_4_1");
  // Only the build named here counts as downloaded: b12600 is on disk too, but b12500 is what
  // meets the shipped 12600 and loses.
  EngineRegistry::writeCurrent({{"llama.cpp", "b12500"}, {"mlx", "0.5.0"}}, engines());

  auto all = registry().installs();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(EngineID::llamaCpp).source, EngineInstall::Source::bundled);  // downloaded one is older
  EXPECT_EQ(all.at(EngineID::mlx).executableURL, helper);                        // mlx/0.5.0 has no program

  // Now both sides offer 12600, and the tie goes to the downloaded build.
  EngineRegistry::writeCurrent({{"llama.cpp", "b12600"}}, engines());
  auto equal = registry().install(EngineID::llamaCpp);
  ASSERT_TRUE(equal);
  EXPECT_EQ(equal->source, EngineInstall::Source::installed);

  // Without the helpers folder the downloaded llama.cpp build still answers, while mlx has nothing
  // left, since its only program was the shipped one.
  fs::remove_all(helpers());
  auto onlyDownloaded = registry().install(EngineID::llamaCpp);
  ASSERT_TRUE(onlyDownloaded);
  EXPECT_EQ(onlyDownloaded->version, EngineVersion::build(12600));
  EXPECT_EQ(registry().install(EngineID::mlx), std::nullopt);
}

TEST_F(EngineRegistryTest, WriteCurrentCreatesTheFolderAndReadsBack) {
  std::map<std::string, std::string> current{{"mlx", "0.4.1"}, {"llama.cpp", "b12500"}};
  fs::path folder = root / "new" / "engines";
  EngineRegistry::writeCurrent(current, folder);
  EXPECT_EQ(EngineRegistry::readCurrent(folder), current);
  std::ifstream in(folder / "current.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The names come out sorted, although mlx is listed first above, and the text is spread over
  // more than one line.
  EXPECT_LT(text.find("\"llama.cpp\""), text.find("\"mlx\""));
  EXPECT_NE(text.find('\n'), std::string::npos);

  // A regular file stands where a parent folder would be needed, so creating the folder fails
  // whatever permissions the user has.
  std::ofstream(root / "file") << "x";
  EXPECT_THROW(EngineRegistry::writeCurrent(current, root / "file" / "below"), std::exception);
}

TEST_F(EngineRegistryTest, ShippedBuildsAreFoundInShareOrLibexecBesideTheProgram) {
  struct Layout {
    const char* name;
    fs::path program;  // the application's executable
    fs::path helpers;  // where its shipped builds lie
  };
  // The first two layouts go one level up from bin, to share/orvane or libexec/orvane; the archive
  // has share/orvane right next to the program. Each has its own prefix under root, so builds made
  // for one row are not found by another.
  const Layout layouts[] = {
      {"installed under a prefix", root / "usr/bin/orvane", root / "usr/share/orvane/helpers"},
      {"helpers in libexec", root / "opt/bin/orvane", root / "opt/libexec/orvane/helpers"},
      {"unpacked archive", root / "Orvane/orvane", root / "Orvane/share/orvane/helpers"},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    program(layout.program);
    auto helper = program(layout.helpers / "mlx" / "1_0_0" / "orvane-mlx-helper");
    auto llama = program(layout.helpers / "llama-cpp" / "b12451" / "llama-server");
    auto registry = EngineRegistry::besideExecutable(layout.program, std::nullopt);
    // Paths compare element by element, so the result must not contain a leftover "bin/.." part.
    EXPECT_EQ(registry.helpersDirectory, layout.helpers);
    auto mlx = registry.bundledInstall(EngineID::mlx);
    ASSERT_TRUE(mlx);
    EXPECT_EQ(mlx->executableURL, helper);
    ASSERT_TRUE(registry.bundledInstall(EngineID::llamaCpp));
    EXPECT_EQ(registry.bundledInstall(EngineID::llamaCpp)->executableURL, llama);
  }
}

TEST(EngineRegistry, PathRulesAndVersionRule) {
  EXPECT_EQ(EngineRegistry::installDirectory(EngineID::llamaCpp, EngineVersion::build(12500), "/base"),
            fs::path("/base/llama.cpp/b12500"));
  EXPECT_EQ(EngineRegistry::installDirectory(EngineID::mlx, v("0.4.1"), "/base"), fs::path("/base/mlx/0.4.1"));
  EXPECT_EQ(EngineRegistry::executableRelativePath(EngineID::mlx), fs::path("orvane-mlx-helper"));
  EXPECT_EQ(EngineRegistry::bundledFolderName(EngineID::llamaCpp), "llama-cpp");

  // For llama.cpp the lower bound 12451 is itself accepted and dotted versions are refused; mlx
  // accepts 1.0.0 and refuses a build number.
  EXPECT_TRUE(EngineRegistry::isSupported(EngineVersion::build(12451), EngineID::llamaCpp));
  EXPECT_TRUE(EngineRegistry::isSupported(EngineVersion::build(12451, true), EngineID::llamaCpp));
  EXPECT_FALSE(EngineRegistry::isSupported(EngineVersion::build(12450), EngineID::llamaCpp));
  EXPECT_FALSE(EngineRegistry::isSupported(v("1.0.0"), EngineID::llamaCpp));
  EXPECT_TRUE(EngineRegistry::isSupported(v("1.0.0"), EngineID::mlx));
  EXPECT_FALSE(EngineRegistry::isSupported(EngineVersion::build(12451), EngineID::mlx));

  EngineRegistry app = EngineRegistry::besideExecutable("/opt/orvane/bin/orvane", fs::path("/data/engines"));
  EXPECT_EQ(app.helpersDirectory, fs::path("/opt/orvane/share/orvane/helpers"));  // none there: the first place
  // The helpers are located from the running process, here the test binary, so the expected value
  // is worked out from the same /proc link, which Linux provides.
  EngineRegistry running = EngineRegistry::forApplication(sys::Folders::under("/tmp/orvane-root"));
  EXPECT_EQ(running.helpersDirectory,
            EngineRegistry::besideExecutable(fs::read_symlink("/proc/self/exe"), std::nullopt).helpersDirectory);
  EXPECT_EQ(running.installsDirectory, sys::Folders::under("/tmp/orvane-root").data / "engines");
  EXPECT_EQ(EngineInstall::sourceFromText("installed"), EngineInstall::Source::installed);
  // The match is case-sensitive, and unknown text gives an empty result.
  EXPECT_EQ(EngineInstall::sourceFromText("Bundled"), std::nullopt);
}

// A llama-server the user installed is found on PATH (the project's stand-in,
// asked for its version) once the program's own folders have none; a build
// too old to use is passed over for a later folder, relative entries are
// never searched, and a downloaded build still wins.
TEST_F(EngineRegistryTest, ALlamaServerOnThePathIsFoundAfterTheProgramsOwnFolders) {
  // Links the one shared program into a folder and, if a build is given, writes it to a file
  // beside the link, so each folder can report a build of its own. Without that file the program
  // reports 12451, as checked below.
  const auto standIn = [&](const fs::path& folder, const char* build) {
    fs::create_directories(folder);
    fs::create_symlink(ORVANE_FAKE_LLAMA_SERVER, folder / "llama-server");
    if (build) std::ofstream(folder / "stand-in-build") << build;
    return folder / "llama-server";
  };
  standIn(root / "old", "12000");
  const auto found = standIn(root / "bin", nullptr);
  const char* saved = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string before = saved ? saved : "";
  const std::string path = "relative/bin::" + (root / "empty").string() + ":" + (root / "old").string() + ":" +
                           (root / "bin").string() + ":/usr/bin:/bin";
  ::setenv("PATH", path.c_str(), 1);
  // The search folders are taken from PATH at this point, so PATH can be restored at once and the
  // lookups below still use the listed folders.
  const auto registry = EngineRegistry::forApplication(sys::Folders::under(root / "home"));
  ::setenv("PATH", before.c_str(), 1);
  EXPECT_EQ(registry.searchFolders,
            (std::vector<fs::path>{root / "empty", root / "old", root / "bin", "/usr/bin", "/bin"}))
      << "relative and empty entries are left out";

  // The search passes root/empty, which has no program, then root/old, whose 12000 is below 12451,
  // and stops at root/bin.
  const auto install = registry.install(EngineID::llamaCpp);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->executableURL, found) << "the build of 12000 is too old";
  EXPECT_EQ(install->source, EngineInstall::Source::system);
  EXPECT_EQ(install->version, EngineVersion::build(12451)) << "the version the program reports";
  EXPECT_EQ(registry.install(EngineID::mlx), std::nullopt) << "the helper is never taken from the path";
  EXPECT_EQ(registry.install(EngineID::llamaCpp), install) << "asked again, the same answer";

  // The program's own builds come first.
  auto own = EngineRegistry(helpers(), engines(), registry.searchFolders);
  program(engines() / "llama.cpp" / "b12500" / "llama-server");
  EngineRegistry::writeCurrent({{"llama.cpp", "b12500"}}, engines());
  ASSERT_TRUE(own.install(EngineID::llamaCpp));
  EXPECT_EQ(own.install(EngineID::llamaCpp)->source, EngineInstall::Source::installed);
  EXPECT_EQ(EngineInstall::sourceFromText(EngineInstall::text(EngineInstall::Source::system)),
            EngineInstall::Source::system);
}
