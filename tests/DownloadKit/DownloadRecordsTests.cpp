/*
 * Checks the stored and serialised side of a download: how a repository file becomes a URL, how a
 * request becomes a job, how both survive JSON and a database row, and how listed paths are
 * confined to the destination folder. The helpers build files, requests, dates and a migrated
 * database, so a test spells out just the values it is about. Nothing here uses the network; the
 * row test writes a real database file in a temporary folder, and the path tests work on names
 * alone.
 */
#include <gtest/gtest.h>

#include <DownloadKit/DownloadJob.hpp>
#include <DownloadKit/DownloadMigrations.hpp>
#include <DownloadKit/DownloadPaths.hpp>
#include <OrvaneCore/ids/UUID.hpp>
#include <sql/Database.hpp>
#include <sql/Error.hpp>
#include <sql/Record.hpp>

#include "../support/TempDirectory.hpp"

using namespace DownloadKit;

namespace {

const std::string recordsHost = "https://hub.example";

// The repository, revision and hub are fixed, so a URL built here differs from another just by its
// path. A size of 0 stands for a listing that gives no size.
DownloadFile recordsFile(std::string path, std::uint64_t size, bool projector = false,
                         std::optional<std::string> digest = std::nullopt) {
  return DownloadFile::huggingFace("owner/name", path, size, std::move(digest), projector, "main", recordsHost);
}

// The folder ends in a slash on purpose and the registration is left empty: the request's
// constructor has to drop the slash and fill in the id, name and repository.
DownloadRequest recordsRequest(std::vector<DownloadFile> files, std::optional<std::string> repo = "owner/name") {
  return DownloadRequest("model-id", "Model", std::move(repo), std::move(files), "/models/owner/name/", {});
}

// The cast from floating-point seconds cuts off whatever is finer than the clock's tick. The
// values used here, whole seconds and a quarter, are exact in both forms, so dates can be compared
// for equality.
Date recordsDate(double seconds) {
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds)));
}

// Migrations run on each open, as they would at a program start. The row test opens one file twice
// through this helper and so depends on a repeated migration leaving the table and its rows alone.
sql::Database openDownloadDatabase(const std::filesystem::path& file) {
  auto db = sql::Database::open(file);
  sql::Migrator migrator;
  DownloadMigrations::registerMigrations(migrator);
  migrator.migrate(db);
  return db;
}

}  // namespace

TEST(DownloadRecords, HuggingFaceURLsAreBuiltFromSegments) {
  struct Case {
    std::string repo, path, urlPath;
  };
  // The rows cover a plain path, a space, empty segments and the two characters that would
  // otherwise end a URL's path. Splitting at slashes drops the empty segments, and what remains is
  // percent-encoded piece by piece, so a slash between folders stays a slash.
  const Case cases[] = {
      {"owner/name", "dir/model.gguf", "/owner/name/resolve/main/dir/model.gguf"},
      {"owner/name", "sub dir/model.gguf", "/owner/name/resolve/main/sub%20dir/model.gguf"},
      {"/owner//name/", "//dir//model.gguf/", "/owner/name/resolve/main/dir/model.gguf"},
      {"owner/name", "a?b#c.gguf", "/owner/name/resolve/main/a%3Fb%23c.gguf"},
  };
  for (const auto& c : cases) {
    // The hub URL gets a trailing slash here, which must not turn into a double slash before the
    // repository's name.
    auto f = DownloadFile::huggingFace(c.repo, c.path, 5, "ab", true, "main", recordsHost + "/");
    EXPECT_EQ(f.url, recordsHost + c.urlPath) << c.path;
    // Just the URL is tidied: the relative path keeps its text as listed, even for
    // "//dir//model.gguf/", and later code has to normalise it when it makes a file path.
    EXPECT_EQ(f.relativePath, c.path);
    EXPECT_EQ(f.sizeBytes, 5u);
    EXPECT_EQ(f.sha256, "ab");
    EXPECT_TRUE(f.isProjector);
  }
  // A revision is one segment, never split.
  auto f = DownloadFile::huggingFace("o/n", "m.gguf", 0, std::nullopt, false, "refs/pr/1", recordsHost);
  EXPECT_EQ(f.url, recordsHost + "/o/n/resolve/refs%2Fpr%2F1/m.gguf");
}

TEST(DownloadRecords, RequestFillsRegistrationAndStandardisesTheFolder) {
  auto r = recordsRequest({recordsFile("m.gguf", 1)});
  EXPECT_EQ(r.destinationDirectory, "/models/owner/name");
  EXPECT_EQ(r.registration.id, "model-id");
  EXPECT_EQ(r.registration.displayName, "Model");
  EXPECT_EQ(r.registration.hfRepo, "owner/name");

  // A registration the caller has filled in is kept whole: its id stays "own" although the
  // request's model id is "model-id". The folder is still resolved by name: "." goes, "x/.."
  // cancels out, and /models/y is left.
  StorageKit::RegistrationContext own;
  own.id = "own";
  own.displayName = "Own";
  own.hfRepo = "a/b";
  own.quant = "Q4";
  DownloadRequest kept("model-id", "Model", "owner/name", {recordsFile("m.gguf", 1)}, "/models/./x/../y", own);
  EXPECT_EQ(kept.registration, own);
  EXPECT_EQ(kept.destinationDirectory, "/models/y");
}

TEST(DownloadRecords, NewJobDescribesThePrimaryFile) {
  auto now = recordsDate(1735689600.0);
  // The projector is listed first, so a job that simply took the first file would fail here. URL,
  // path and digest come from the model file, while the expected bytes are the sum over both
  // files, 10 + 90 = 100.
  DownloadJob job(
      recordsRequest({recordsFile("mmproj.gguf", 10, true, "p"), recordsFile("dir//model.gguf", 90, false, "m")}), now);
  EXPECT_EQ(job.id.size(), 36u);
  // Parsing the id and printing it again must give the same text, so the job stores the canonical
  // spelling of a UUID.
  EXPECT_EQ(job.id, OrvaneCore::UUID::parse(job.id)->uuidString());
  EXPECT_EQ(job.url, recordsHost + "/owner/name/resolve/main/dir/model.gguf");
  EXPECT_EQ(job.destPath, "/models/owner/name/dir/model.gguf");
  EXPECT_EQ(job.sha256, "m");
  EXPECT_EQ(job.expectedBytes, 100u);
  EXPECT_EQ(job.state, DownloadState::queued);
  EXPECT_EQ(job.currentFile, 0);
  EXPECT_EQ(job.createdAt, now);
  EXPECT_EQ(job.updatedAt, now);

  // With no other file to choose, the projector itself becomes the primary file.
  DownloadJob onlyProjector(recordsRequest({recordsFile("mmproj.gguf", 10, true, "p")}), now);
  EXPECT_EQ(onlyProjector.destPath, "/models/owner/name/mmproj.gguf");
  EXPECT_EQ(onlyProjector.sha256, "p");

  // Sizes that add up to 0 mean the total is unknown, not that the job is complete, so there is no
  // fraction to show.
  DownloadJob empty(recordsRequest({recordsFile("a", 0), recordsFile("b", 0)}), now);
  EXPECT_FALSE(empty.expectedBytes);
  EXPECT_FALSE(empty.fraction());
}

TEST(DownloadRecords, FractionsAndTimeLeft) {
  // 50 of 200 bytes is a quarter, and the 150 bytes left at 25 bytes a second take 6 seconds.
  DownloadProgress p{"id", 50, 200, 25.0, "m.gguf"};
  EXPECT_DOUBLE_EQ(*p.fraction(), 0.25);
  EXPECT_DOUBLE_EQ(*p.secondsRemaining(), 6.0);
  // More bytes than expected: 300 / 200 is held at 1.0, and no time left is given, since 200 - 300
  // has no meaning in unsigned numbers.
  p.receivedBytes = 300;
  EXPECT_DOUBLE_EQ(*p.fraction(), 1.0);
  EXPECT_FALSE(p.secondsRemaining());
  p.receivedBytes = 50;
  // A speed of zero and a missing speed both give no estimate, which keeps a division by zero out
  // of the result.
  p.bytesPerSecond = 0.0;
  EXPECT_FALSE(p.secondsRemaining());
  p.bytesPerSecond.reset();
  EXPECT_FALSE(p.secondsRemaining());
  p.bytesPerSecond = 1.0;
  p.expectedBytes = 0;
  EXPECT_FALSE(p.fraction());
}

TEST(DownloadRecords, ModelFolderRule) {
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> folder;
  };
  // The folder is the one with the shallowest config.json: the root beats "a" and "b/c" in the
  // first row, and "x" is taken over the equally deep "y" in the second. A GGUF file in any letter
  // case rules a folder out, while "Config.json" doesn't count as config.json.
  const Case cases[] = {
      {{"a/config.json", "config.json", "b/c/config.json"}, "/models/owner/name"},
      {{"x/config.json", "y/config.json", "x/model.safetensors"}, "/models/owner/name/x"},
      {{"config.json", "model.GGUF"}, std::nullopt},
      {{"Config.json", "tokenizer.json"}, std::nullopt},
      {{"//x//config.json"}, "/models/owner/name/x"},
  };
  for (const auto& c : cases) {
    std::vector<DownloadFile> files;
    for (const auto& p : c.paths) files.push_back(recordsFile(p, 1));
    auto folder = recordsRequest(files).modelFolder();
    if (c.folder) {
      ASSERT_TRUE(folder) << c.paths.front();
      EXPECT_EQ(folder->string(), *c.folder);
    } else {
      EXPECT_FALSE(folder) << c.paths.front();
    }
  }
}

TEST(DownloadRecords, StatesAreCaseSensitiveTexts) {
  ASSERT_EQ(allDownloadStates.size(), 6u);
  // Going to text and back for each listed state catches a state whose name was added on one side
  // alone.
  for (auto s : allDownloadStates) EXPECT_EQ(downloadState(rawValue(s)), s);
  EXPECT_FALSE(downloadState("Queued"));
  EXPECT_TRUE(isActive(DownloadState::running));
  EXPECT_TRUE(isActive(DownloadState::verifying));
  EXPECT_FALSE(isActive(DownloadState::paused));
  EXPECT_TRUE(isFinished(DownloadState::done));
  EXPECT_FALSE(isFinished(DownloadState::failed));
}

TEST(DownloadRecords, RequestJSONIsSortedCompactAndLeavesOutAbsentValues) {
  auto r = recordsRequest({recordsFile("m.gguf", 7)}, std::nullopt);
  // The exact text matters because this JSON is what the row stores. With no repository and no
  // digest, their keys are missing altogether rather than null, and slashes are written unescaped.
  EXPECT_EQ(r.jsonText(),
            R"({"destinationDirectory":"/models/owner/name","displayName":"Model","files":[{"isProjector":false,)"
            R"("relativePath":"m.gguf","sizeBytes":7,"url":"https://hub.example/owner/name/resolve/main/m.gguf"}],)"
            R"("localModelID":"model-id","registration":{"displayName":"Model","id":"model-id"}})");
  EXPECT_EQ(DownloadRequest::fromJSONText(r.jsonText()), r);

  OrvaneCore::ModelCapabilities caps;
  caps.vision = true;
  auto withCaps = recordsRequest({recordsFile("m.gguf", 7, false, "ff")});
  withCaps.registration.capabilities = caps;
  withCaps.registration.licenceURL = "https://l";
  auto text = withCaps.jsonText();
  EXPECT_NE(text.find(R"("licenceURL":"https://l")"), std::string::npos);
  // Just vision was set, so "chat":true shows that the defaults are written out too.
  EXPECT_NE(text.find(R"("capabilities":{"chat":true,"coding":false,"documents":false)"), std::string::npos);
  EXPECT_EQ(DownloadRequest::fromJSONText(text), withCaps);

  // Any key order reads; missing capability keys take their defaults.
  auto read = DownloadRequest::fromJSONText(
      R"({"registration":{"capabilities":{"vision":true}},"localModelID":"i","files":[],"displayName":"d",)"
      R"("destinationDirectory":"/x"})");
  ASSERT_TRUE(read.registration.capabilities);
  EXPECT_TRUE(read.registration.capabilities->chat);
  EXPECT_TRUE(read.registration.capabilities->vision);
  EXPECT_THROW(DownloadRequest::fromJSONText(R"({"localModelID":"i"})"), OrvaneCore::DecodingError);
  // The registration above was read without an id, so the bare object isn't the obstacle here: the
  // number given for localModelID is. A value of the wrong type is refused, not converted.
  EXPECT_THROW(DownloadRequest::fromJSONText(R"({"localModelID":1,"displayName":"d","files":[],)"
                                             R"("destinationDirectory":"/x","registration":{}})"),
               OrvaneCore::DecodingError);
}

TEST(DownloadRecords, RowsRoundTripThroughTheTableInARealFile) {
  TestSupport::TempDirectory dir;
  auto file = dir.path() / "orvane.sqlite";
  DownloadJob job(recordsRequest({recordsFile("m.gguf", 7, false, "ff")}), recordsDate(1735689600.25));
  {
    // The inner block ends the first handle's life before the same file is opened again, so the
    // second half reads what reached the disk.
    auto db = openDownloadDatabase(file);
    db.write([&](sql::Connection& c) { sql::insertRecord(c, job); });
    auto stored = db.read([&](sql::Connection& c) {
      // typeof shows how SQLite stored the date: as a real number of seconds, with the quarter
      // second kept.
      return c.fetchOne("SELECT typeof(created_at), created_at, state, expected_bytes, resume_data FROM download");
    });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->get<std::string>(0), "real");
    EXPECT_DOUBLE_EQ(stored->get<double>(1), 1735689600.25);
    EXPECT_EQ(stored->get<std::string>(2), "queued");
    EXPECT_EQ(stored->get<std::int64_t>(3), 7);
    EXPECT_FALSE(stored->get<std::optional<std::string>>(4));
  }
  auto db = openDownloadDatabase(file);  // reopened: the migration is not run twice
  job.state = DownloadState::failed;
  job.error = "The download failed: x";
  job.receivedBytes = 3;
  job.currentFile = 1;
  db.write([&](sql::Connection& c) { sql::updateRecord(c, job); });
  auto back = db.read([&](sql::Connection& c) { return sql::fetchRecord<DownloadJob>(c, job.id); });
  ASSERT_TRUE(back);
  // Comparing whole jobs also covers the request, which comes back from its JSON column, and the
  // dates.
  EXPECT_EQ(*back, job);

  auto index = db.read([](sql::Connection& c) {
    return c.fetchValue<std::int64_t>(
        "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'download_state'");
  });
  EXPECT_EQ(index, 1);

  // An unknown state is refused by the table and by the reader.
  EXPECT_THROW(db.write([&](sql::Connection& c) { c.execute("UPDATE download SET state = 'Queued'"); }),
               sql::ConstraintError);
  // This text is valid JSON, so the table accepts it; the reader then fails because "files" is not
  // a list. The error is the database layer's DecodeError, not the DecodingError that fromJSONText
  // throws when called directly.
  db.write([&](sql::Connection& c) { c.execute("UPDATE download SET request_json = '{\"files\":3}'"); });
  EXPECT_THROW(db.read([&](sql::Connection& c) { return sql::fetchRecord<DownloadJob>(c, job.id); }), sql::DecodeError);
}

TEST(DownloadPaths, PathsFromOutsideStayInsideTheFolder) {
  const std::filesystem::path folder = "/models/owner/name";
  struct Case {
    std::string path;
    std::optional<std::string> inside;  // nothing: refused
  };
  // ".." is refused as a whole segment, even in "a/..", which would lead back to the folder
  // itself, while "..x" and "m..gguf" are ordinary names. The explicit length 3 keeps the zero
  // byte in the string. The last three rows have nothing left once empty and "." segments are
  // dropped.
  const Case cases[] = {
      {"model.gguf", "/models/owner/name/model.gguf"},
      {"dir//model.gguf", "/models/owner/name/dir/model.gguf"},
      {"./dir/./m.gguf", "/models/owner/name/dir/m.gguf"},
      {"..x/m..gguf", "/models/owner/name/..x/m..gguf"},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"/etc/x", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"", std::nullopt},
      {"//", std::nullopt},
      {"./.", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.inside) {
      EXPECT_EQ(pathInside(folder, c.path).string(), *c.inside) << c.path;
    } else {
      try {
        pathInside(folder, c.path);
        ADD_FAILURE() << "accepted " << c.path;
      } catch (const OrvaneCore::UserFacingError& e) {
        EXPECT_EQ(e.kind(), OrvaneCore::UserFacingError::Case::downloadFailed);
        EXPECT_NE(e.message().find("The download failed: the file path \""), std::string::npos) << e.message();
      }
    }
  }
  // The second file is built directly, and the first one is fine, so the check has to go past the
  // first file to throw.
  auto bad = recordsRequest({recordsFile("m.gguf", 1), DownloadFile{"https://h/x", "a/../../x", 1, {}, false}});
  EXPECT_THROW(checkRequestPaths(bad), OrvaneCore::UserFacingError);
  EXPECT_NO_THROW(checkRequestPaths(recordsRequest({recordsFile("dir//model.gguf", 1)})));
  EXPECT_EQ(partialFolder(bad, "ID").string(), "/models/owner/name/.partial/ID");
}
