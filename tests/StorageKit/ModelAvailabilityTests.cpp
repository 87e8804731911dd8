/*
 * Checks how the app decides whether a model file can be reached, and which reason the user reads
 * when it can't. A fake volume environment supplies drive UUIDs and mount states, while the files
 * themselves are real ones in a temporary folder. Path helpers, free disk space and the message
 * texts are tested without the fixture.
 */
#include <StorageKit/ModelAvailability.hpp>

#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/TempDirectory.hpp"

using namespace StorageKit;
namespace fs = std::filesystem;

namespace {

// Holds one existing file and a log of the paths whose volume was looked up. The log lets a test
// check both whether a lookup took place and where.
class ModelAvailabilityTest : public testing::Test {
 protected:
  void SetUp() override {
    file = dir / "model.gguf";
    std::ofstream(file) << "x";
  }

  // Every path has the UUID `uuid`; drives in `mounted` are connected.
  VolumeEnvironment fake(std::optional<std::string> uuid, std::vector<std::string> mounted = {}) {
    VolumeEnvironment env;
    // Captures the fixture to write to its log, so the environment must not outlive the test.
    env.volumeUUID = [this, uuid](const fs::path& p) {
      lookups.push_back(p);
      return uuid;
    };
    env.isMounted = [mounted](const fs::path& p) {
      return std::find(mounted.begin(), mounted.end(), p.string()) != mounted.end();
    };
    return env;
  }

  TestSupport::TempDirectory folder_;
  // Initialised from folder_, which therefore has to be declared first.
  fs::path dir = folder_.path(), file;
  std::vector<fs::path> lookups;
};

using Reason = MissingReason;

}  // namespace

TEST_F(ModelAvailabilityTest, PresentFiles) {
  EXPECT_EQ(ModelAvailability::check(file, std::nullopt, fake("A")), ModelAvailability::available());
  EXPECT_TRUE(lookups.empty());  // no recorded UUID: no volume lookup
  EXPECT_TRUE(ModelAvailability::check(file, "A", fake("A")).isAvailable());
  // The file exists, but on a drive other than the recorded one, so it must not pass as the same
  // model.
  EXPECT_EQ(ModelAvailability::check(file, "A", fake("B")),
            ModelAvailability::missingBecause(Reason::volumeMismatch()));
  // An unknown UUID is no proof of another drive, so the existing file counts as available.
  EXPECT_TRUE(ModelAvailability::check(file, "A", fake(std::nullopt)).isAvailable());
}

TEST_F(ModelAvailabilityTest, MissingFiles) {
  // The path follows the pattern /media/user/drive, from which the name "Ext" is taken. The
  // recorded UUID makes no difference while that drive isn't mounted.
  const std::string onDrive = "/media/someone/Ext/models/a.gguf";
  for (auto recorded : {std::optional<std::string>(), std::optional<std::string>("A")}) {
    auto r = ModelAvailability::check(onDrive, recorded, fake("A"));
    ASSERT_EQ(r, ModelAvailability::missingBecause(Reason::volumeUnavailable("Ext")));
    EXPECT_EQ(r.missing->message(),
              "The drive \u201c"
              "Ext"
              "\u201d isn\u2019t connected.");
  }
  EXPECT_EQ(ModelAvailability::check("/mnt/Backup/a.gguf", std::nullopt, fake("A")).missing,
            Reason::volumeUnavailable("Backup"));
  // The drive is connected but the file is gone.
  EXPECT_EQ(ModelAvailability::check(onDrive, std::nullopt, fake("A", {"/media/someone/Ext"})).missing,
            Reason::fileMissing());

  // Lies outside the known mount folders, so no drive name can be read from the path and only the
  // UUID can point to a missing drive.
  auto gone = (dir / "gone" / "b.gguf").string();
  EXPECT_EQ(ModelAvailability::check(gone, std::nullopt, fake("A")).missing, Reason::fileMissing());
  EXPECT_EQ(ModelAvailability::check(gone, "A", fake("A")).missing, Reason::fileMissing());
  ASSERT_FALSE(lookups.empty());
  EXPECT_EQ(lookups.back(), dir);  // measured at the nearest existing folder
  // The folder now belongs to volume B, though A was recorded. As the file is absent too, the
  // drive is reported as not connected, without a name.
  auto other = ModelAvailability::check(gone, "A", fake("B"));
  EXPECT_EQ(other.missing, Reason::volumeUnavailable(std::nullopt));
  EXPECT_EQ(other.missing->message(), "The drive this model is on isn\u2019t connected.");
  // With no UUID to compare, the plain reason remains.
  EXPECT_EQ(ModelAvailability::check(gone, "A", fake(std::nullopt)).missing, Reason::fileMissing());
  EXPECT_EQ(Reason::volumeMismatch().message(), "A different drive is connected where this model used to be.");
  EXPECT_EQ(Reason::fileMissing().message(), "The model file was moved or deleted.");
}

TEST(ModelPaths, VolumeNamesAndNearestFolder) {
  // The drive is the second part below /media and /run/media, where a user name comes first, but
  // the first part below /mnt. Paths that end earlier have no drive name.
  EXPECT_EQ(mountedVolumeName("/media/ann/Ext"), "Ext");
  EXPECT_EQ(mountedVolumeName("/media/ann/Ext/m/../a.gguf"), "Ext");
  EXPECT_EQ(mountedVolumeName("/media/ann"), std::nullopt);
  EXPECT_EQ(mountedVolumeName("/run/media/ann/USB/x"), "USB");
  EXPECT_EQ(mountedVolumeName("/run/media/ann"), std::nullopt);
  EXPECT_EQ(mountedVolumeName("/mnt/Disk"), "Disk");
  EXPECT_EQ(mountedVolumeName("/mnt"), std::nullopt);
  // The mount folder counts only at the start of the path, not further down.
  EXPECT_EQ(mountedVolumeName("/home/ann/media/x/y"), std::nullopt);
  // Dot segments are resolved before matching, which turns this into /mnt/Disk/a.
  EXPECT_EQ(mountedVolumeName("/home/../mnt/Disk/a"), "Disk");

  EXPECT_EQ(standardizedPath("/a/./b/../c//d/"), "/a/c/d");
  EXPECT_EQ(standardizedPath("/../.."), "/");
  EXPECT_EQ(nearestExistingURL("/nonexistent-root-folder/x/y"), fs::path("/"));
  auto tmp = fs::temp_directory_path();
  EXPECT_EQ(nearestExistingURL((tmp / "no-such-dir-xyz" / "f").string()), tmp);
}

TEST(DiskSpace, MeasuresTheNearestExistingFolder) {
  auto tmp = fs::temp_directory_path();
  auto here = DiskSpace::available(tmp);
  ASSERT_TRUE(here.has_value());
  EXPECT_GT(*here, 0u);
  // Neither folder exists yet, as before a first download, so the space is measured at the
  // temporary folder above them.
  EXPECT_TRUE(DiskSpace::available(tmp / "not-yet" / "created").has_value());
}

TEST(MissingReasonText, TheFourTextsTheUserReads) {
  const std::pair<MissingReason, std::string> cases[] = {
      {MissingReason::volumeUnavailable("Ext"), "The drive \u201cExt\u201d isn\u2019t connected."},
      {MissingReason::volumeUnavailable(std::nullopt), "The drive this model is on isn\u2019t connected."},
      {MissingReason::volumeMismatch(), "A different drive is connected where this model used to be."},
      {MissingReason::fileMissing(), "The model file was moved or deleted."},
  };
  for (const auto& [reason, text] : cases) EXPECT_EQ(reason.message(), text);
}
