/*
 * Moves whole models folders between real places under a temporary directory and checks what is
 * left on both sides. The fixture fills an old folder and a library and records a snapshot of
 * each; the tests then call move and compare disk, records, stored setting and progress reports
 * with those snapshots. Failures are provoked through the mover's freeSpace and didCopy hooks, the
 * progress callback and a cancellation token, and afterwards the library must equal its snapshot.
 * The tests at the end work without the fixture and check path rewriting, folder pruning and
 * message texts directly.
 */
#include <StorageKit/ModelsRootMover.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include <sys/FileUtil.hpp>

#include "LibraryFixture.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
using OrvaneCore::UserFacingError;
namespace fs = std::filesystem;

namespace {

const OrvaneCore::Date addedWhen = OrvaneCore::Date(std::chrono::seconds(1'700'000'000));

// The display name repeats the id, and a record without a projector keeps mmprojPath empty.
// Nothing here touches the disk, so a record may name files that do not exist.
LocalModel movedRecord(std::string id, const fs::path& path, LibrarySource source,
                       std::optional<fs::path> projector = std::nullopt) {
  LocalModel m;
  m.id = std::move(id);
  m.displayName = m.id;
  m.rootPath = path.string();
  if (projector) m.mmprojPath = projector->string();
  m.source = source;
  m.addedAt = addedWhen;
  m.kvLayoutJSON = "{}";
  return m;
}

// Every file below a folder (links as "-> target") with its contents; large
// files by their size and a hash, to keep failure output readable.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // A folder that is missing sets ec at once, so the result is an empty map and not an exception.
  // Empty folders leave no entry either, which is why tests check those separately with fs::exists
  // or fs::is_empty.
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto relative = it->path().lexically_relative(folder).string();
    // Links have to be tested first: is_regular_file follows a link, so a link to a file would
    // otherwise be recorded as a copy of its target.
    if (it->is_symlink()) {
      out[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      auto bytes = *sys::readFileIfExists(it->path());
      out[relative] = bytes.size() <= 1024 ? bytes
                                           : std::to_string(bytes.size()) + " bytes, hash " +
                                                 std::to_string(std::hash<std::string>{}(bytes));
    }
  }
  return out;
}

// The id must be registered, because the looked-up record is dereferenced without a check.
std::optional<std::string> pathOf(ModelLibrary& library, const std::string& id) { return library.model(id)->rootPath; }

class ModelsRootMoverTest : public testing::Test {
 protected:
  ModelsRootMoverTest() : folders(sys::Folders::under(dir.path())), settings(dir / "settings.json") {
    // move takes no folders argument, so the mover itself must know the temporary ones for the
    // default models folder to lie inside the test directory.
    mover.folders = folders;
    // No answer about free space does not block a move, so tests run whatever the real disk holds.
    // Tests about space replace this hook.
    mover.freeSpace = [](const fs::path&) { return std::nullopt; };
  }

  // A models folder as downloads and imports leave it, with the entries a
  // move must leave behind (index, ".DS_Store", links).
  void populate() {
    const auto repo = old.url() / "owner" / "repo";
    writeGGUF(repo / "model-Q4_K_M.gguf", "Tiny", 1000);
    writeFile(repo / "mmproj-F16.gguf", std::string(500, 'p'));
    writeMLXFolder(old.url() / "mlx" / "Model-4bit");
    // One full block plus 4096 bytes forces a second, short block. That gives the tests a moment
    // when this file is only partly copied.
    fs::resize_file(old.url() / "mlx" / "Model-4bit" / "model.safetensors", ModelsRootMover::blockSize + 4096);
    // Only certain names are left behind, not hidden entries in general: this file below a hidden
    // folder has to move.
    writeFile(old.url() / ".hidden" / "notes", "kept");
    writeFile(old.url() / "imported" / "y.gguf", "imported inside");
    writeFile(old.url() / ".DS_Store", "");
    writeFile(old.url() / "owner" / ".DS_Store", "");
    fs::create_symlink(repo / "model-Q4_K_M.gguf", old.url() / "link.gguf");
    old.writeIndex({}, addedWhen);

    fx.library.registerModel(
        movedRecord("gguf", repo / "model-Q4_K_M.gguf", LibrarySource::download, repo / "mmproj-F16.gguf"));
    fx.library.registerModel(movedRecord("mlx", old.url() / "mlx" / "Model-4bit", LibrarySource::download));
    // This record mixes both situations: the weights lie inside the old folder and the projector
    // outside, so the two paths of one record must be judged separately. The "elsewhere" folder is
    // not created here, since only the recorded paths matter.
    fx.library.registerModel(movedRecord("inside", old.url() / "imported" / "y.gguf", LibrarySource::importFolder,
                                         dir / "elsewhere" / "mmproj.gguf"));
    fx.library.registerModel(movedRecord("outside", dir / "elsewhere" / "x.gguf", LibrarySource::importFolder,
                                         dir / "elsewhere" / "mmproj-x.gguf"));
    // Both snapshots come last, after the index and the records are written. Anything added later
    // in populate would look like a change made by the move.
    before = snapshot(old.url());
    modelsBefore = fx.library.all();
  }

  // A failed move leaves the source, the library and the settings as they
  // were, and the destination folder empty.
  void expectNothingChanged(const std::map<std::string, std::string>& source) {
    // The expected source is a parameter because one test alters a source file itself during the
    // move and passes an adjusted snapshot.
    EXPECT_EQ(snapshot(old.url()), source);
    EXPECT_EQ(fx.library.all(), modelsBefore);
    EXPECT_FALSE(settings.contains("orvane.modelsRoot"));
    // The destination is created before copying starts and stays after a rollback, but with no
    // entry in it, not even an index.
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    EXPECT_TRUE(fs::is_empty(dir / "new"));
  }

  // Members are built in declaration order, and folders, settings and old take their paths from
  // dir, so it has to stay first. It is also destroyed last, after everything that uses its files.
  TempDir dir;
  sys::Folders folders;
  sys::SettingsStore settings;
  LibraryFixture fx;
  ModelsRoot old{dir / "old"};
  ModelsRootMover mover;
  std::map<std::string, std::string> before;
  std::vector<LocalModel> modelsBefore;
};

}  // namespace

TEST_F(ModelsRootMoverTest, MovesFilesRelocatesRecordsAndRemembersTheNewFolder) {
  populate();
  std::vector<MoveProgress> reports;
  // The "." in the destination must disappear: the returned root, the record paths and the stored
  // setting are all compared with the plain "new/models".
  const auto moved = mover.move(old, dir / "new" / "." / "models", fx.library, &settings,
                                [&](const MoveProgress& p) { reports.push_back(p); });
  const ModelsRoot fresh(dir / "new" / "models");
  EXPECT_EQ(moved, fresh);

  auto expected = before;
  // These four entries exist in the old folder but are not copied; everything else must arrive
  // with equal contents.
  for (auto name : {"link.gguf", ".DS_Store", "owner/.DS_Store", ".orvane-library.json"}) expected.erase(name);
  auto copied = snapshot(fresh.url());
  // The new folder gets an index of its own with the moved records, so it is taken out here and
  // compared with the library further down.
  copied.erase(".orvane-library.json");
  EXPECT_EQ(copied, expected);

  // Only the link, which was not copied, keeps the old folder alive.
  EXPECT_EQ(snapshot(old.url()),
            (std::map<std::string, std::string>{{".DS_Store", ""}, {"link.gguf", before["link.gguf"]}}));

  const auto repo = fresh.url() / "owner" / "repo";
  EXPECT_EQ(pathOf(fx.library, "gguf"), (repo / "model-Q4_K_M.gguf").string());
  EXPECT_EQ(fx.library.model("gguf")->mmprojPath, (repo / "mmproj-F16.gguf").string());
  EXPECT_EQ(pathOf(fx.library, "mlx"), (fresh.url() / "mlx" / "Model-4bit").string());
  // An import inside the folder moves like a download; its projector
  // elsewhere keeps its path, and so does an import outside the folder.
  EXPECT_EQ(pathOf(fx.library, "inside"), (fresh.url() / "imported" / "y.gguf").string());
  EXPECT_EQ(fx.library.model("inside")->mmprojPath, (dir / "elsewhere" / "mmproj.gguf").string());
  // The whole record is compared, not just its path, so a move may not touch any field of a model
  // outside the folder.
  const auto outside =
      std::find_if(modelsBefore.begin(), modelsBefore.end(), [](const LocalModel& m) { return m.id == "outside"; });
  EXPECT_EQ(fx.library.model("outside"), *outside);

  EXPECT_EQ(settings.string("orvane.modelsRoot"), fresh.url().string());
  EXPECT_EQ(fresh.readIndex(), fx.library.all());

  // The old files are gone by now, so the expected total is summed from the copies. The index is
  // not part of it, as sourceFiles leaves it out.
  std::uint64_t total = 0;
  for (const auto& f : ModelsRootMover::sourceFiles(fresh)) total += f.size;
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports.front(), (MoveProgress{0, total, std::nullopt}));
  EXPECT_EQ(reports.back(), (MoveProgress{total, total, std::nullopt}));
  // The first and last reports name no file and were checked above. The loop therefore stops one
  // short of the end and looks only at reports made during copying, whose byte count may stand
  // still but not fall.
  for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
    EXPECT_TRUE(reports[i].currentFile.has_value());
    EXPECT_GE(reports[i].copiedBytes, reports[i - 1].copiedBytes);
  }
  // The large weights file went in two blocks.
  EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                          [](const MoveProgress& p) { return p.currentFile == "mlx/Model-4bit/model.safetensors"; }),
            2);
}

TEST_F(ModelsRootMoverTest, SourceFilesLeaveOutTheIndexDSStoreAndLinks) {
  populate();
  std::vector<std::string> listed;
  // The list is compared in order, so sourceFiles must return paths sorted by their text:
  // "mmproj-F16.gguf" comes before "model-Q4_K_M.gguf" because "mm" sorts before "mo".
  for (const auto& f : ModelsRootMover::sourceFiles(old)) listed.push_back(f.relativePath);
  EXPECT_EQ(listed, (std::vector<std::string>{".hidden/notes", "imported/y.gguf", "mlx/Model-4bit/config.json",
                                              "mlx/Model-4bit/model.safetensors", "mlx/Model-4bit/tokenizer.json",
                                              "owner/repo/mmproj-F16.gguf", "owner/repo/model-Q4_K_M.gguf"}));
}

TEST_F(ModelsRootMoverTest, DestinationChecks) {
  populate();
  // An alias has a different path but resolves to the old folder, so comparing path text alone
  // would miss it.
  fs::create_symlink(old.url(), dir / "alias");
  writeFile(dir / "busy" / ".hidden", "");
  writeFile(dir / "finder" / ".DS_Store", "");
  struct Case {
    fs::path destination;
    std::optional<ModelsRootMoveError::Case> refusal;  // nothing: passes the checks
  };
  using C = ModelsRootMoveError::Case;
  // "old2" begins with the same letters as "old" but is a sibling, so the inside check must
  // compare whole path components. A folder holding only ".DS_Store" counts as empty, and a
  // destination may lack its parent folders too.
  const std::vector<Case> cases{
      {old.url(), C::sameLocation},
      {dir / "alias", C::sameLocation},
      {old.url() / "owner" / "sub", C::destinationInsideSource},
      {dir / "busy", C::destinationNotEmpty},
      {dir / "old2", std::nullopt},
      {dir / "finder", std::nullopt},
      {dir / "not" / "yet", std::nullopt},
  };
  // No room anywhere: a destination that passes the checks fails for space.
  mover.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(0); };
  // All cases share one source and one library, which works because each of them is refused before
  // anything is copied.
  for (const auto& c : cases) {
    try {
      mover.move(old, c.destination, fx.library, &settings, {});
      ADD_FAILURE() << c.destination << " moved";
    } catch (const ModelsRootMoveError& e) {
      EXPECT_EQ(e.kind(), c.refusal.value_or(C::notEnoughSpace)) << c.destination;
      // Running out of space is noticed only after the destination was created, so even "not/yet"
      // exists by then.
      if (!c.refusal) {
        EXPECT_TRUE(fs::is_directory(c.destination)) << c.destination;
      }
    }
  }
  EXPECT_EQ(snapshot(old.url()), before);
  EXPECT_EQ(fx.library.all(), modelsBefore);
}

TEST_F(ModelsRootMoverTest, NeedsTheTotalPlusAMarginOfFreeSpace) {
  fs::create_directories(old.url() / "big");
  { std::ofstream touch(old.url() / "big" / "weights.gguf"); }
  // Extending an empty file sets its size without writing 10 GB, so the test stays quick and needs
  // little disk where sparse files are supported.
  fs::resize_file(old.url() / "big" / "weights.gguf", 10'000'000'000);  // sparse
  mover.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(10'400'000'000); };
  try {
    mover.move(old, dir / "new", fx.library, &settings, {});
    ADD_FAILURE() << "moved";
  } catch (const ModelsRootMoveError& e) {
    // The need is the total plus 500,000,000 bytes: 10,000,000,000 + 500,000,000 = 10,500,000,000,
    // which is more than the 10,400,000,000 on offer. The files alone would have fitted.
    EXPECT_EQ(e, ModelsRootMoveError::notEnoughSpace(10'500'000'000, 10'400'000'000));
    EXPECT_EQ(e.message(), UserFacingError::notEnoughDiskSpace(10'500'000'000, 10'400'000'000));
  }
}

TEST_F(ModelsRootMoverTest, AnEmptyFolderMovesWithoutCopying) {
  fs::create_directories(old.url());
  // With nothing to copy the margin alone is required, so one byte below 500,000,000 is refused
  // and exactly 500,000,000 is enough. The refused attempt does not stop a second move to the same
  // destination.
  mover.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(499'999'999); };
  EXPECT_THROW(mover.move(old, dir / "new", fx.library, nullptr, {}), ModelsRootMoveError);
  mover.freeSpace = [](const fs::path&) { return std::optional<std::uint64_t>(500'000'000); };
  std::vector<MoveProgress> reports;
  // Without a settings store the move still completes; there is just nowhere to remember the
  // choice.
  mover.move(old, dir / "new", fx.library, nullptr, [&](const MoveProgress& p) { reports.push_back(p); });
  // Even an empty move reports its start and its end. Zero of zero bytes counts as complete, so
  // fraction gives 1.0 and not the result of dividing by zero.
  EXPECT_EQ(reports, (std::vector<MoveProgress>{{0, 0, std::nullopt}, {0, 0, std::nullopt}}));
  EXPECT_EQ(reports[0].fraction(), 1.0);
  EXPECT_FALSE(fs::exists(old.url()));
  EXPECT_TRUE(fs::exists(ModelsRoot(dir / "new").indexURL()));
}

// Every failure while copying, cancellation included, removes each copy made
// so far (a partial one too) and leaves the rest untouched.
TEST_F(ModelsRootMoverTest, FailuresWhileCopyingRollBackWithNothingLost) {
  populate();
  const std::string big = "mlx/Model-4bit/model.safetensors";
  struct Case {
    std::string name;
    std::function<void(ModelsRootMover&, conc::CancellationToken&, ModelsRootMover::Progress&)> arrange;
    std::function<void(std::exception_ptr)> check;
  };
  const std::vector<Case> cases{
      {"cancelled in the middle of a file",
       [&](ModelsRootMover&, conc::CancellationToken& token, ModelsRootMover::Progress& progress) {
         // The callback cancels its own copy of the token, so the test relies on copies sharing
         // one cancelled state with the token handed to move. The first report for the big file
         // comes with its second block still to be copied.
         progress = [&, token](const MoveProgress& p) {
           if (p.currentFile == big) {
             EXPECT_TRUE(fs::exists(dir / "new" / big));  // a partial copy exists
             token.cancel();
           }
         };
       },
       [](std::exception_ptr e) { EXPECT_THROW(std::rethrow_exception(e), conc::CancellationError); }},
      {"a copy that does not match",
       [&](ModelsRootMover& m, conc::CancellationToken&, ModelsRootMover::Progress&) {
         // The hook runs after a file is copied and before it is verified. Cutting the 500-byte
         // projector to 10 bytes there makes the copy differ from its source.
         m.didCopy = [&](const fs::path& copy) {
           if (copy == dir / "new" / "owner" / "repo" / "mmproj-F16.gguf") fs::resize_file(copy, 10);
         };
       },
       [](std::exception_ptr e) {
         try {
           std::rethrow_exception(e);
         } catch (const ModelsRootMoveError& error) {
           EXPECT_EQ(error, ModelsRootMoveError::verificationFailed("owner/repo/mmproj-F16.gguf"));
           EXPECT_EQ(error.message().message(),
                     "Something went wrong: A copied file didn\u2019t match the original "
                     "(owner/repo/mmproj-F16.gguf). Nothing was changed.");
         }
       }},
      {"a failing copy hook",
       [&](ModelsRootMover& m, conc::CancellationToken&, ModelsRootMover::Progress&) {
         m.didCopy = [](const fs::path&) { throw std::runtime_error("hook failed"); };
       },
       [](std::exception_ptr e) { EXPECT_THROW(std::rethrow_exception(e), std::runtime_error); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own copy of the mover, so a didCopy hook set by one case does not
    // leak into the next. The folders are shared, and a later case can start only because the
    // earlier one was rolled back completely.
    ModelsRootMover m = mover;
    conc::CancellationToken token;
    ModelsRootMover::Progress progress;
    c.arrange(m, token, progress);
    std::exception_ptr failure;
    try {
      m.move(old, dir / "new", fx.library, &settings, progress, token);
    } catch (...) {
      failure = std::current_exception();
    }
    // The checks rethrow this pointer, and rethrowing a null one is undefined, so a move that
    // unexpectedly succeeds must end the test here.
    ASSERT_TRUE(failure);
    c.check(failure);
    expectNothingChanged(before);
  }
}

TEST_F(ModelsRootMoverTest, AFileThatShrinksWhileCopiedFailsVerification) {
  populate();
  const std::string big = "mlx/Model-4bit/model.safetensors";
  auto progress = [&](const MoveProgress& p) {
    // The source is cut to 100 bytes between its two blocks, so what was already copied no longer
    // matches it. Later reports for the same file would repeat the same cut harmlessly.
    if (p.currentFile == big && p.copiedBytes > 0) fs::resize_file(old.url() / big, 100);
  };
  try {
    mover.move(old, dir / "new", fx.library, &settings, progress);
    ADD_FAILURE() << "moved";
  } catch (const ModelsRootMoveError& e) {
    EXPECT_EQ(e, ModelsRootMoveError::verificationFailed(big));
  }
  auto shrunk = before;
  // At 100 bytes the file falls under the 1024-byte limit of snapshot, so its entry is now the
  // contents themselves and no longer a size and hash.
  shrunk[big] = std::string(100, 'w');
  expectNothingChanged(shrunk);
}

TEST_F(ModelsRootMoverTest, MovingBackToTheDefaultFolderForgetsTheChoice) {
  const ModelsRoot chosen(dir / "chosen");
  writeFile(chosen.url() / "a.gguf", "a");
  // The choice has to be stored first; otherwise the missing key at the end would prove nothing.
  chosen.save(settings, folders);
  const auto moved = mover.move(chosen, ModelsRoot::defaultURL(folders), fx.library, &settings, {});
  EXPECT_EQ(moved.url(), ModelsRoot::defaultURL(folders));
  EXPECT_FALSE(settings.contains("orvane.modelsRoot"));
  EXPECT_EQ(*sys::readFileIfExists(moved.url() / "a.gguf"), "a");
}

TEST(ModelsRootMover, PathsAndEmptyFolders) {
  // rebase works on path text alone, as neither folder exists here. It also tidies the path, so
  // "/./" and "//" vanish from the result.
  const ModelsRoot from("/data/models"), to("/mnt/disk/models");
  EXPECT_EQ(ModelsRootMover::rebase("/data/models/./owner/repo/m.gguf", from, to),
            "/mnt/disk/models/owner/repo/m.gguf");
  EXPECT_EQ(ModelsRootMover::rebase("/data/models//x", from, to), "/mnt/disk/models/x");

  TempDir dir;
  // A folder with nothing but ".DS_Store" counts as empty, and removing "b" makes "a" empty in
  // turn, so pruning has to work from the deepest folder upwards.
  writeFile(dir / "root" / "a" / "b" / ".DS_Store", "");
  fs::create_directories(dir / "root" / "c");
  writeFile(dir / "root" / "d" / "keep.txt", "k");
  ModelsRootMover::removeEmptyFolders(dir / "root", true);
  EXPECT_EQ(snapshot(dir / "root"), (std::map<std::string, std::string>{{"d/keep.txt", "k"}}));
  EXPECT_FALSE(fs::exists(dir / "root" / "a"));
  fs::remove(dir / "root" / "d" / "keep.txt");
  // With false the root goes as well once nothing is left in it; "d" became empty through the
  // removal just above.
  ModelsRootMover::removeEmptyFolders(dir / "root", false);
  EXPECT_FALSE(fs::exists(dir / "root"));
}

TEST(ModelsRootMover, MessagesForTheUser) {
  const std::vector<std::pair<ModelsRootMoveError, std::string>> cases{
      {ModelsRootMoveError::copyFailed("/new/a.gguf", "the destination isn\u2019t writable"),
       "Couldn\u2019t copy /new/a.gguf: the destination isn\u2019t writable. Nothing was changed."},
      {ModelsRootMoveError::sameLocation(), "That\u2019s already the models folder."},
      {ModelsRootMoveError::destinationInsideSource(), "Choose a folder outside the current models folder."},
      {ModelsRootMoveError::destinationNotEmpty(), "Choose an empty folder for your models."},
  };
  // message gives the structured error for the interface and what its rendered text, so both must
  // be built from the same sentence.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message(), UserFacingError::unknown(text));
    EXPECT_STREQ(error.what(), UserFacingError::unknown(text).message().c_str());
  }
}
