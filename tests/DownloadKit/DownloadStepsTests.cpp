/*
 * Tests the steps around a transfer one at a time: limits and disk space, speed measurement, file
 * digests, the authorization header, and the finish that moves staged files into place and
 * registers the model. The finishing tests write files by hand into a job's partial folder and
 * then call finishJob or moveIntoPlace, so no server takes part. StepsLibrary gives them a real
 * model library over an in-memory database, and the file sizes in a job must match the bytes
 * written unless a mismatch is the point.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>

#include <DownloadKit/DownloadAuthorization.hpp>
#include <DownloadKit/DownloadCompletion.hpp>
#include <DownloadKit/DownloadFailure.hpp>
#include <DownloadKit/DownloadLimits.hpp>
#include <DownloadKit/DownloadPaths.hpp>
#include <sys/Sha256.hpp>
#include <DownloadKit/ProgressMeter.hpp>
#include <sql/Migrator.hpp>

#include "StorageKit/ModelFixtures.hpp"

using namespace DownloadKit;
namespace fs = std::filesystem;

namespace {

// An output stream doesn't create folders, so the parents are made first. An existing file is
// replaced, not appended to.
void writeStepsFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> stepsText(const std::string& s) { return {s.begin(), s.end()}; }

// A file that can't be opened reads as an empty string, so compare with non-empty text when the
// file's presence matters.
std::string readStepsFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A library over an in-memory table whose volume reader answers nothing.
struct StepsLibrary {
  static sql::Database migrated() {
    auto db = sql::Database::openInMemory();
    sql::Migrator migrator;
    StorageKit::LibraryMigrations::registerMigrations(migrator);
    migrator.migrate(db);
    return db;
  }
  static StorageKit::VolumeEnvironment environment() {
    StorageKit::VolumeEnvironment env;
    env.volumeUUID = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
    env.isMounted = [](const fs::path&) { return true; };
    return env;
  }
  // The order of these two members matters: the library is built from the database, and members
  // are initialised in the order they are declared.
  sql::Database db = migrated();
  StorageKit::ModelLibrary library{db, {}, environment()};
};

// Moves the file index past the last file, the position of a job whose transfers are over, so that
// it can go straight to the finishing steps. The count is read from the job because the list has
// already been moved away.
DownloadJob stepsJob(const fs::path& destination, std::vector<DownloadFile> files) {
  DownloadRequest r("tiny", "Tiny", "owner/tiny", std::move(files), destination, {});
  DownloadJob job(r, std::chrono::system_clock::now());
  job.currentFile = static_cast<std::int64_t>(job.request.files.size());
  return job;
}

// Braces evaluate their values from left to right, so the URL is built from the path before the
// path is moved. With parentheses that order would not be guaranteed.
DownloadFile stepsFile(std::string path, std::uint64_t size, bool projector = false) {
  return DownloadFile{"http://127.0.0.1:1/" + path, std::move(path), size, std::nullopt, projector};
}

}  // namespace

TEST(DownloadLimitsTable, ClampAndRequiredSpace) {
  struct Clamp {
    std::int64_t in, out;
  };
  // Results stay within 1 to 4. The smallest and largest 64-bit values are included so that the
  // clamp can't rely on arithmetic that overflows.
  const Clamp clamps[] = {{0, 1}, {-5, 1}, {std::numeric_limits<std::int64_t>::min(), 1}, {1, 1}, {2, 2}, {3, 3},
                          {4, 4}, {5, 4},  {std::numeric_limits<std::int64_t>::max(), 4}};
  for (auto c : clamps) EXPECT_EQ(DownloadLimits::clampMaxConcurrent(c.in), c.out) << c.in;
  EXPECT_EQ(DownloadLimits::defaultMaxConcurrent, 1);

  // The need is the size, plus 5 percent rounded up, plus a fixed 500,000,000 bytes. For 1 byte
  // that is 1 + 1 + 500,000,000; for 1,000,000,000 it is 1,000,000,000 + 50,000,000 + 500,000,000.
  // Where the sum no longer fits in 64 bits there is no result, rather than a small wrapped one.
  EXPECT_EQ(DownloadLimits::requiredSpace(0), 500'000'000u);
  EXPECT_EQ(DownloadLimits::requiredSpace(1), 500'000'002u);
  EXPECT_EQ(DownloadLimits::requiredSpace(1'000'000'000), 1'550'000'000u);
  EXPECT_FALSE(DownloadLimits::requiredSpace(std::numeric_limits<std::uint64_t>::max()));

  EXPECT_NO_THROW(DownloadLimits::checkFreeSpace(1'000'000'000, 1'550'000'000));
  // Free space that can't be determined doesn't block a download.
  EXPECT_NO_THROW(DownloadLimits::checkFreeSpace(1'000'000'000, std::nullopt));
  try {
    DownloadLimits::checkFreeSpace(1'000'000'000, 1'549'999'999);
    ADD_FAILURE() << "one byte short passed";
  } catch (const OrvaneCore::UserFacingError& e) {
    EXPECT_EQ(e, OrvaneCore::UserFacingError::notEnoughDiskSpace(1'550'000'000, 1'549'999'999));
    EXPECT_NE(e.message().find("this needs about "), std::string::npos) << e.message();
  }
  // A need too large to express counts as not enough space, so the missing result above must not
  // be read as "no requirement".
  EXPECT_THROW(DownloadLimits::checkFreeSpace(std::numeric_limits<std::uint64_t>::max(), 1'000'000),
               OrvaneCore::UserFacingError);
}

TEST(DownloadLimitsTable, StagingFolderGoesWhenOnlyDSStoreIsLeft) {
  TestSupport::TempDirectory dir;
  auto staging = dir.path() / ".partial";
  // Finder may leave a .DS_Store in a folder it has shown, so a folder holding just that file
  // counts as empty.
  writeStepsFile(staging / ".DS_Store", stepsText("x"));
  DownloadLimits::removeIfEmpty(staging);
  EXPECT_FALSE(fs::exists(staging));
  // Another job's files sit below the same staging folder, so a folder with real content has to
  // survive the call.
  writeStepsFile(staging / "job" / "a", stepsText("x"));
  DownloadLimits::removeIfEmpty(staging);
  EXPECT_TRUE(fs::exists(staging / "job" / "a"));
  DownloadLimits::removeIfEmpty(dir.path() / "missing");  // swallowed
  EXPECT_EQ(DownloadLimits::fileSize(staging / "job" / "a"), 1u);
  // A missing file has size 0, the same answer as for an empty one.
  EXPECT_EQ(DownloadLimits::fileSize(staging / "none"), 0u);
}

TEST(DownloadProgressMeter, ReportsAtMostOncePerIntervalWithSmoothedSpeed) {
  using namespace std::chrono_literals;
  ProgressMeter meter(0.25s);
  auto t0 = ProgressMeter::Clock::time_point(100s);
  // The first sample is due at once but has no speed, as there is nothing earlier to measure from.
  auto first = meter.sample(10, t0);
  EXPECT_TRUE(first.due);
  EXPECT_FALSE(first.bytesPerSecond);
  EXPECT_FALSE(meter.sample(500, t0 + 100ms).due);  // a burst within the interval
  auto second = meter.sample(110, t0 + 1s);
  ASSERT_TRUE(second.due);
  // Measured from the first sample: (110 - 10) bytes in 1 second. The burst to 500 was not due and
  // must not become the base, or 110 would look like a file that went backwards.
  EXPECT_DOUBLE_EQ(*second.bytesPerSecond, 100.0);
  auto third = meter.sample(310, t0 + 2s);
  // The last second alone ran at 310 - 110 = 200 bytes a second. The result weighs the old speed
  // at 0.7 and the new one at 0.3: 70 + 60 = 130.
  EXPECT_DOUBLE_EQ(*third.bytesPerSecond, 130.0);
  // The server restarted the file: no negative speed, the measurement starts again.
  auto restarted = meter.sample(5, t0 + 3s);
  EXPECT_TRUE(restarted.due);
  EXPECT_FALSE(restarted.bytesPerSecond);
  // After a restart the old average is gone, so the plain (55 - 5) / 1 s is reported without
  // smoothing.
  EXPECT_DOUBLE_EQ(*meter.sample(55, t0 + 4s).bytesPerSecond, 50.0);
}

TEST(DownloadDigest, HashesFilesInChunks) {
  TestSupport::TempDirectory dir;
  writeStepsFile(dir.path() / "empty", {});
  EXPECT_EQ(sys::sha256FileHex(dir.path() / "empty"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  writeStepsFile(dir.path() / "abc", stepsText("abc"));
  EXPECT_EQ(sys::sha256FileHex(dir.path() / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Across a piece boundary: one piece and one byte of 'a' are read in two pieces.
  std::vector<std::uint8_t> big(sys::sha256FilePieceBytes + 1, 'a');
  writeStepsFile(dir.path() / "big", big);
  std::string whole = sys::sha256FileHex(dir.path() / "big");
  big.pop_back();
  writeStepsFile(dir.path() / "big2", big);
  // Without its last byte the file is exactly one piece long. The digests differ, so the single
  // byte in the second piece was really hashed.
  EXPECT_NE(sys::sha256FileHex(dir.path() / "big2"), whole);
  EXPECT_EQ(whole.size(), 64u);
  EXPECT_THROW(sys::sha256FileHex(dir.path() / "missing"), fs::filesystem_error);
  std::stop_source stop;
  // The stop is requested before the call, so even a three-byte file must look at the token before
  // giving a digest.
  stop.request_stop();
  EXPECT_THROW(sys::sha256FileHex(dir.path() / "abc", stop.get_token()), conc::CancellationError);
}

TEST(DownloadAuthorizationRule, TokenOnlyForTheHubAndItsSubdomains) {
  const std::string hub = "https://huggingface.co";
  TokenSource token = [] { return std::optional<std::string>("secret"); };
  struct Case {
    std::string url;
    bool sent;
  };
  // A host matches when it equals the hub's or ends with a dot followed by it. Comparing the
  // ending without the dot would accept the third row, and comparing the beginning would accept
  // the fourth. Text that isn't a URL gets no header and raises no error.
  const Case cases[] = {
      {"https://huggingface.co/o/n/resolve/main/m.gguf", true},
      {"https://cdn.huggingface.co/x", true},
      {"https://evilhuggingface.co/x", false},
      {"https://huggingface.co.evil.com/x", false},
      {"https://example.com/x", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto headers = authorizationHeaders(c.url, hub, token);
    if (c.sent) {
      EXPECT_EQ(headers, (std::map<std::string, std::string>{{"Authorization", "Bearer secret"}})) << c.url;
    } else {
      EXPECT_TRUE(headers.empty()) << c.url;
    }
  }
  // An empty token is treated like a missing one; otherwise a bare "Bearer " would be sent.
  EXPECT_TRUE(authorizationHeaders(cases[0].url, hub, [] { return std::optional<std::string>(""); }).empty());
  EXPECT_TRUE(authorizationHeaders(cases[0].url, hub, [] { return std::optional<std::string>(); }).empty());
}

TEST(DownloadCompletionSteps, GGUFWithProjectorMovesFilesAndRegisters) {
  TestSupport::TempDirectory dir;
  StepsLibrary lib;
  auto dest = dir.path() / "models" / "tiny";
  StorageKitTests::GGUFModel model;
  model.str("general.architecture", "llama").str("general.name", "Tiny");
  auto modelBytes = model.bytes();
  StorageKitTests::GGUFModel projector;
  projector.str("general.type", "mmproj");
  auto projectorBytes = projector.bytes();
  // The projector comes first and the model's path has a doubled slash, so finishing has to tell
  // the two files apart by their flag and normalise the path to find the staged file in "dir".
  auto job = stepsJob(
      dest, {stepsFile("mmproj.gguf", projectorBytes.size(), true), stepsFile("dir//tiny.gguf", modelBytes.size())});
  auto partial = partialFolder(job.request, job.id);
  writeStepsFile(partial / "mmproj.gguf", projectorBytes);
  writeStepsFile(partial / "dir" / "tiny.gguf", modelBytes);
  writeStepsFile(dest / "dir" / "tiny.gguf", stepsText("old"));  // replaced

  auto registered = finishJob(job, lib.library);
  EXPECT_EQ(registered.id, "tiny");
  EXPECT_EQ(registered.mmprojPath, (dest / "mmproj.gguf").string());
  EXPECT_TRUE(registered.capabilities.vision);
  EXPECT_EQ(lib.library.model("tiny"), registered);
  EXPECT_EQ(fs::file_size(dest / "dir" / "tiny.gguf"), modelBytes.size());
  // The job's own folder and the staging folder above it are both gone once nothing is left in
  // them.
  EXPECT_FALSE(fs::exists(dest / ".partial"));

  // A second run after the files moved (registration had failed) finds them in place.
  auto again = finishJob(job, lib.library);
  EXPECT_EQ(again.id, "tiny");
}

TEST(DownloadCompletionSteps, MLXFolderAndRefusals) {
  TestSupport::TempDirectory dir;
  StepsLibrary lib;
  auto dest = dir.path() / "mlx";
  auto job = stepsJob(
      dest, {stepsFile("m/config.json", 23), stepsFile("m/model.safetensors", 1), stepsFile("m/tokenizer.json", 2)});
  auto partial = partialFolder(job.request, job.id);
  writeStepsFile(partial / "m" / "config.json", stepsText(R"({"model_type": "llama"})"));
  writeStepsFile(partial / "m" / "model.safetensors", stepsText("w"));
  writeStepsFile(partial / "m" / "tokenizer.json", stepsText("{}"));
  // Guards the hand-counted 23 in the job: if the text is edited, the test stops here instead of
  // failing later over a wrong size.
  ASSERT_EQ(fs::file_size(partial / "m" / "config.json"), 23u);
  auto registered = finishJob(job, lib.library);
  // The registered root is the folder that holds config.json, not the download's destination above
  // it.
  EXPECT_EQ(registered.rootPath, (dest / "m").string());
  EXPECT_EQ(readStepsFile(dest / "m" / "tokenizer.json"), "{}");

  // Not a model: the library's reason is carried.
  auto notModel = stepsJob(dir.path() / "bad", {stepsFile("weights.gguf", 4)});
  writeStepsFile(partialFolder(notModel.request, notModel.id) / "weights.gguf", stepsText("junk"));
  try {
    finishJob(notModel, lib.library);
    ADD_FAILURE() << "junk registered";
  } catch (const DownloadFailure& e) {
    EXPECT_EQ(e.kind(), DownloadFailure::Case::unreadable);
    auto shown = userFacingError(std::make_exception_ptr(e), notModel).message();
    // Finding the text at position 0 is a prefix test. What follows the bracket is the library's
    // own reason, which isn't pinned down here.
    EXPECT_EQ(shown.rfind("The download failed: the downloaded file isn’t a model Orvane can read (", 0), 0u) << shown;
  }

  // Only projectors: no model file, after the move.
  auto onlyProjector = stepsJob(dir.path() / "proj", {stepsFile("mmproj.gguf", 1, true)});
  writeStepsFile(partialFolder(onlyProjector.request, onlyProjector.id) / "mmproj.gguf", stepsText("p"));
  try {
    finishJob(onlyProjector, lib.library);
    ADD_FAILURE();
  } catch (const DownloadFailure& e) {
    EXPECT_EQ(e, DownloadFailure::noModelFile());
  }
  // The failure comes after the move and doesn't undo it, so the projector stays in the
  // destination.
  EXPECT_TRUE(fs::exists(dir.path() / "proj" / "mmproj.gguf"));

  // A path that climbs out is refused before anything moves.
  auto climbing = stepsJob(dir.path() / "c", {stepsFile("m.gguf", 1), stepsFile("../x", 1)});
  writeStepsFile(partialFolder(climbing.request, climbing.id) / "m.gguf", stepsText("m"));
  EXPECT_THROW(moveIntoPlace(climbing), OrvaneCore::UserFacingError);
  EXPECT_FALSE(fs::exists(dir.path() / "c" / "m.gguf"));
  EXPECT_FALSE(fs::exists(dir.path() / "x"));

  // A file of another size than its listing's is never registered.
  auto shortFile = stepsJob(dir.path() / "short", {stepsFile("m.gguf", 5)});
  writeStepsFile(partialFolder(shortFile.request, shortFile.id) / "m.gguf", stepsText("abc"));
  try {
    finishJob(shortFile, lib.library);
    ADD_FAILURE() << "a short file registered";
  } catch (const DownloadFailure& e) {
    EXPECT_EQ(e, DownloadFailure::wrongSize("m.gguf", 3, 5));
    EXPECT_EQ(userFacingError(std::make_exception_ptr(e), shortFile).message(),
              "The download failed: m.gguf has 3 bytes, not the 5 expected.");
  }
}
