/*
 * Checks how a models root turns names into paths, decides which files belong to it, remembers the
 * user's choice, keeps its index file and deletes model files. Each disk test builds its own
 * temporary folder and uses download records, because ownership depends on a record's source as
 * well as its location. Path building and containment come first, since index entries and file
 * removal rest on the same distinction between inside and outside. The last test joins the root
 * with a migrated in-memory library to delete a model from both.
 */
#include <StorageKit/ModelsRoot.hpp>

#include <gtest/gtest.h>
#include <sql/Migrator.hpp>

#include <StorageKit/ModelLibrary.hpp>
#include <sys/FileUtil.hpp>

#include "ModelFixtures.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
namespace fs = std::filesystem;

namespace {

// This moment is 2023-11-14T22:13:20Z, the text expected in the index below.
const OrvaneCore::Date when = OrvaneCore::Date(std::chrono::seconds(1'700'000'000));

// The format stays at its default, so a test about an MLX folder has to set it afterwards.
LocalModel download(std::string id, const fs::path& path) {
  LocalModel m;
  m.id = std::move(id);
  m.displayName = m.id;
  m.rootPath = path.string();
  m.source = LibrarySource::download;
  m.addedAt = when;
  return m;
}

bool present(const fs::path& p) { return fs::exists(p); }

}  // namespace

TEST(ModelsRoot, SanitisedLocations) {
  // The root is normalised as text, without the folder existing: "x/.." cancels out and no
  // trailing slash remains.
  const ModelsRoot root("/data/models/./x/..");
  EXPECT_EQ(root.url(), "/data/models");
  EXPECT_EQ(root.folderURL("owner/name"), "/data/models/owner/name");
  // Unwanted parts are dropped, not resolved: ".." disappears and "c" stays, where resolving would
  // give "a_b/d". A repository name therefore cannot climb above the root. The colon becomes an
  // underscore.
  EXPECT_EQ(root.folderURL("a:b//c/./../d"), "/data/models/a_b/c/d");
  for (auto text : {"", "/", "../.."}) EXPECT_EQ(root.folderURL(text), "/data/models") << text;
  EXPECT_EQ(root.fileURL("owner/name", "sub/../model-Q4_K_M.gguf"), "/data/models/owner/name/sub/model-Q4_K_M.gguf");
  EXPECT_EQ(root.indexURL(), "/data/models/.orvane-library.json");
}

TEST(ModelsRoot, Containment) {
  TempDir dir;
  const ModelsRoot root(dir / "models");
  EXPECT_TRUE(root.contains((dir / "models" / "a" / "b.gguf").string()));
  // The root does not contain itself, "models2" only shares its first letters, and ".." is
  // resolved before comparing.
  EXPECT_FALSE(root.contains((dir / "models").string()));
  EXPECT_FALSE(root.contains((dir / "models2" / "b.gguf").string()));
  EXPECT_FALSE(root.contains((dir / "models" / ".." / "b.gguf").string()));

  fs::create_directories(dir / "models");
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(dir / "models", dir / "link");
  fs::create_symlink(dir / "elsewhere", dir / "models" / "escape");
  // The file itself need not exist: the links in its parent folders are what is followed. A link
  // to the root counts as inside, and a link within the root that leads elsewhere counts as
  // outside.
  EXPECT_TRUE(root.containsResolvingLinks((dir / "link" / "m.gguf").string()));
  EXPECT_FALSE(root.containsResolvingLinks((dir / "models" / "escape" / "m.gguf").string()));

  auto inside = download("d", dir / "models" / "m.gguf");
  EXPECT_TRUE(root.owns(inside));
  // Location alone is not enough: the same path stops being owned once the record says it was
  // imported.
  inside.source = LibrarySource::importFolder;
  EXPECT_FALSE(root.owns(inside));
  EXPECT_FALSE(root.owns(download("o", dir / "elsewhere" / "m.gguf")));
}

TEST(ModelsRoot, RemembersTheChosenFolder) {
  TempDir dir;
  const auto folders = sys::Folders::under(dir.path());
  sys::SettingsStore settings(dir / "settings.json");
  EXPECT_EQ(ModelsRoot::load(settings, folders).url(), folders.data / "models");
  ModelsRoot(dir / "chosen").save(settings, folders);
  EXPECT_EQ(settings.string("orvane.modelsRoot"), (dir / "chosen").string());
  EXPECT_EQ(ModelsRoot::load(settings, folders).url(), dir / "chosen");
  // Saving the default removes the key instead of writing the path, so an absent key means the
  // default folder.
  ModelsRoot(folders.data / "models").save(settings, folders);
  EXPECT_FALSE(settings.contains("orvane.modelsRoot"));
  // A value of the wrong type is treated like a missing one, and load falls back to the default
  // without throwing.
  settings.set("orvane.modelsRoot", sys::SettingValue(std::int64_t{3}));
  EXPECT_EQ(ModelsRoot::load(settings, folders).url(), folders.data / "models");
}

TEST(ModelsRoot, IndexRoundTripsWithRelativePaths) {
  TempDir dir;
  const ModelsRoot root(dir / "models");
  // The four records cover one case each: all inside, weights inside with a projector outside, a
  // sibling folder with a similar name, and a model whose path is the root itself.
  auto inside = download("in", dir / "models" / "owner" / "name" / "m.gguf");
  inside.mmprojPath = (dir / "models" / "owner" / "name" / "mmproj.gguf").string();
  auto outsideProjector = download("mixed", dir / "models" / "x.gguf");
  outsideProjector.mmprojPath = "/elsewhere/mmproj.gguf";
  auto sibling = download("sibling", dir / "models2" / "m.gguf");
  auto own = download("own", dir / "models");
  root.writeIndex({inside, outsideProjector, sibling, own}, when);

  auto stored = nlohmann::json::parse(*sys::readFileIfExists(root.indexURL()));
  EXPECT_EQ(stored["version"], 1);
  EXPECT_EQ(stored["updatedAt"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(stored["models"][0]["model"]["root_path"], "owner/name/m.gguf");
  EXPECT_EQ(stored["models"][0]["model"]["mmproj_path"], "owner/name/mmproj.gguf");
  // The flag describes the model path. Each projector path is shortened on its own, so a relative
  // entry can still hold an absolute projector.
  EXPECT_EQ(stored["models"][0]["relative"], true);
  EXPECT_EQ(stored["models"][1]["model"]["mmproj_path"], "/elsewhere/mmproj.gguf");
  EXPECT_EQ(stored["models"][2]["relative"], false);
  EXPECT_EQ(stored["models"][3]["relative"], false);
  // The raw text is searched because parsing would hide escaped slashes: "\/" and "/" decode to
  // the same string.
  EXPECT_NE(sys::readFileIfExists(root.indexURL())->find("\"/elsewhere/mmproj.gguf\""), std::string::npos);

  // Reading joins relative paths to the root again, so the records come back equal to those
  // written, in the same order.
  EXPECT_EQ(root.readIndex(), (std::vector<LocalModel>{inside, outsideProjector, sibling, own}));
}

TEST(ModelsRoot, ReadingIsLenientPerEntryOnly) {
  TempDir dir;
  const ModelsRoot root(dir / "models");
  root.writeIndex({download("a", dir / "models" / "a.gguf"), download("b", dir / "models" / "b.gguf")}, when);
  auto json = nlohmann::json::parse(*sys::readFileIfExists(root.indexURL()));
  // A higher version number does not stop reading. An entry without its "relative" flag is skipped
  // alone, and its neighbour survives.
  json["version"] = 2;
  json["models"][0].erase("relative");
  writeFile(root.indexURL(), json.dump());
  auto models = root.readIndex();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].id, "b");

  // Damage outside the entries is different: a missing top-level field, broken JSON or an absent
  // file makes the whole read throw, so callers must be ready for it.
  json.erase("updatedAt");
  writeFile(root.indexURL(), json.dump());
  EXPECT_THROW(root.readIndex(), OrvaneCore::DecodingError);
  writeFile(root.indexURL(), "{");
  EXPECT_ANY_THROW(root.readIndex());
  fs::remove(root.indexURL());
  EXPECT_THROW(root.readIndex(), std::system_error);
}

TEST(ModelsRoot, RemovingFilesKeepsASharedProjectorAndPrunesEmptyFolders) {
  TempDir dir;
  const ModelsRoot root(dir / "models");
  const auto folder = dir / "models" / "owner" / "repo";
  writeFile(folder / "a-Q4_K_M.gguf", "a");
  writeFile(folder / "b-Q8_0.gguf", "b");
  writeFile(folder / "mmproj-F16.gguf", "p");
  auto a = download("a", folder / "a-Q4_K_M.gguf");
  a.mmprojPath = (folder / "mmproj-F16.gguf").string();
  auto b = download("b", folder / "b-Q8_0.gguf");
  b.mmprojPath = a.mmprojPath;

  // removeFiles gets only this record and no library, so it has to see from the disk that
  // "b-Q8_0.gguf" still stands beside the shared projector.
  root.removeFiles(a);
  EXPECT_FALSE(present(folder / "a-Q4_K_M.gguf"));
  EXPECT_TRUE(present(folder / "mmproj-F16.gguf"));
  // These files appear after the first removal and must not keep the folders alive. With the last
  // weights gone, the projector, "repo" and "owner" go too, but the root stays.
  writeFile(folder / ".DS_Store", "");
  writeFile(dir / "models" / "owner" / ".DS_Store", "");
  root.removeFiles(b);
  EXPECT_FALSE(present(dir / "models" / "owner"));
  EXPECT_TRUE(present(dir / "models"));
}

TEST(ModelsRoot, RemovingFilesOfSplitMLXAndForeignModels) {
  TempDir dir;
  const ModelsRoot root(dir / "models");
  const auto folder = dir / "models" / "o" / "split";
  for (int i = 1; i <= 3; ++i) writeFile(folder / ("m-0000" + std::to_string(i) + "-of-00003.gguf"), "x");
  writeFile(folder / "keep.txt", "");
  // Naming any one part stands for the whole set: part 2 of 3 is given, and parts 1 and 3 go with
  // it.
  root.removeFiles(download("s", folder / "m-00002-of-00003.gguf"));
  EXPECT_FALSE(present(folder / "m-00001-of-00003.gguf"));
  EXPECT_FALSE(present(folder / "m-00003-of-00003.gguf"));
  EXPECT_TRUE(present(folder / "keep.txt"));  // a folder with other files stays

  const auto mlx = dir / "models" / "o" / "mlx";
  writeFile(mlx / "config.json", "{}");
  auto mlxModel = download("m", mlx);
  // For this format the record's path is a folder, and the folder is removed with its contents.
  mlxModel.format = OrvaneCore::ModelFormat::mlx;
  root.removeFiles(mlxModel);
  EXPECT_FALSE(present(mlx));

  writeFile(dir / "models" / "imported.gguf", "x");
  auto imported = download("i", dir / "models" / "imported.gguf");
  imported.source = LibrarySource::importFolder;
  // Neither call may delete anything: the first model is inside but imported, the second a
  // download but outside. Both must fail the ownership test, or user files would be lost.
  root.removeFiles(imported);
  writeFile(dir / "outside.gguf", "x");
  root.removeFiles(download("o", dir / "outside.gguf"));
  EXPECT_TRUE(present(dir / "models" / "imported.gguf"));
  EXPECT_TRUE(present(dir / "outside.gguf"));
}

TEST(ModelsRoot, DeletingAModelRemovesFilesThenTheRow) {
  TempDir dir;
  auto db = sql::Database::openInMemory();
  sql::Migrator migrator;
  LibraryMigrations::registerMigrations(migrator);
  // The tables must exist before the library is used, so the migrations run first on the empty
  // database.
  migrator.migrate(db);
  ModelLibrary library(db);
  const ModelsRoot root(dir / "models");
  writeFile(dir / "models" / "o" / "r" / "m.gguf", "x");
  library.registerModel(download("m", dir / "models" / "o" / "r" / "m.gguf"));
  // An unknown id is no error: the call returns nothing and leaves the stored model alone.
  EXPECT_EQ(library.deleteModel("none", root), std::nullopt);
  auto removed = library.deleteModel("m", root);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "m");
  EXPECT_FALSE(present(dir / "models" / "o"));
  EXPECT_TRUE(library.all().empty());
}
