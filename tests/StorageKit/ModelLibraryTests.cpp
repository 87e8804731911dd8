/*
 * Tests the library of local models against a real in-memory database: registering, relocating and
 * removing rows, listing order, availability, name lookup and the backfills. The fixture runs the
 * migrations first, then builds the library with a callback that records the IDs of each reported
 * list, so tests can check both the stored rows and the number of reports. Hand-made records cover
 * the database rules, while registration by inspection and the backfills read small model files
 * from a temporary folder. Raw SQL is used where a row has to be damaged or seen undecoded.
 */
#include <StorageKit/ModelLibrary.hpp>

#include <gtest/gtest.h>
#include <sql/Migrator.hpp>
#include <sql/Record.hpp>

#include <OrvaneCore/UserFacingError.hpp>

#include "ModelFixtures.hpp"

using namespace StorageKit;
using namespace StorageKitTests;
using OrvaneCore::Date;
using OrvaneCore::ModelCapabilities;
namespace fs = std::filesystem;

namespace {

// Fixed times in whole seconds keep the comparisons exact and independent of the clock.
Date at(int seconds) { return Date(std::chrono::seconds(1'700'000'000 + seconds)); }

// Every drive counts as mounted and none has a UUID, so availability depends only on the files
// themselves.
VolumeEnvironment noUUIDs() {
  VolumeEnvironment env;
  env.volumeUUID = [](const fs::path&) -> std::optional<std::string> { return std::nullopt; };
  env.isMounted = [](const fs::path&) { return true; };
  return env;
}

LocalModel record(std::string id, std::string path, Date added) {
  LocalModel m;
  m.id = std::move(id);
  // Reads the member, because the parameter id has already been moved from.
  m.displayName = m.id;
  m.rootPath = std::move(path);
  m.addedAt = added;
  m.source = LibrarySource::importFolder;
  // A layout that is already set keeps the record out of the layout backfill. Tests of that
  // backfill reset this field.
  m.kvLayoutJSON = "{}";
  return m;
}

std::vector<std::string> ids(const std::vector<LocalModel>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m.id);
  return out;
}

// Members are initialised in the order of their declaration: the database has to be migrated
// before the library receives it, and the report list has to exist before the callback can write
// to it.
class ModelLibraryTest : public testing::Test {
 protected:
  ModelLibraryTest()
      : db(migrated()),
        library(
            db, [this](const std::vector<LocalModel>& m) { reports.push_back(ids(m)); }, noUUIDs()) {}

  // Each test gets a new, empty database with the full schema, so no rows carry over.
  static sql::Database migrated() {
    auto db = sql::Database::openInMemory();
    sql::Migrator migrator;
    LibraryMigrations::registerMigrations(migrator);
    migrator.migrate(db);
    return db;
  }

  // Reads the column as stored, so a test can check the exact JSON and not only what it decodes
  // to.
  std::string capabilitiesJSON(const std::string& id) {
    return db.read([&](sql::Connection& c) {
      return c.fetchValue<std::string>("SELECT capabilities_json FROM local_model WHERE id = ?", id);
    });
  }

  sql::Database db;
  std::vector<std::vector<std::string>> reports;
  ModelLibrary library;
  TempDir dir;
};

}  // namespace

TEST_F(ModelLibraryTest, RegisteringTheSameIDKeepsTheFirstDates) {
  library.registerModel(record("a", "/m/a.gguf", at(1)));
  library.markUsed("a", at(5));
  // The later added date must be dropped in favour of at(1), while the new display name is taken
  // over.
  auto again = record("a", "/m/a.gguf", at(9));
  again.displayName = "renamed";
  auto stored = library.registerModel(again);
  EXPECT_EQ(stored.addedAt, at(1));
  // The second record has no last use, so the stored one is kept. A record that brings its own, as
  // below, replaces it.
  EXPECT_EQ(stored.lastUsedAt, at(5));
  EXPECT_EQ(library.model("a"), stored);
  EXPECT_EQ(library.model("a")->displayName, "renamed");

  again.lastUsedAt = at(7);
  EXPECT_EQ(library.registerModel(again).lastUsedAt, at(7));
  // Only the three registrations are reported; markUsed in between is not.
  EXPECT_EQ(reports.size(), 3u);
}

TEST_F(ModelLibraryTest, RegisteringAnotherIDAtTheSamePathReplacesTheRow) {
  library.registerModel(record("old", "/m/x.gguf", at(1)));
  library.markUsed("old", at(3));
  // The file is the same although its ID changed, so the new row inherits both dates and the old
  // row goes.
  auto stored = library.registerModel(record("new", "/m/x.gguf", at(8)));
  EXPECT_EQ(stored.addedAt, at(1));
  EXPECT_EQ(stored.lastUsedAt, at(3));
  EXPECT_EQ(ids(library.all()), std::vector<std::string>{"new"});

  // Two rows at one path (after a relocation); registering B again keeps
  // B's own dates and deletes A.
  library.registerModel(record("b", "/m/y.gguf", at(20)));
  // Relocating doesn't replace a row that is already at the target path, so "new" and "b" now
  // share it.
  library.relocate("b", "/m/x.gguf", std::nullopt);
  stored = library.registerModel(record("b", "/m/x.gguf", at(30)));
  // Its own date at(20) wins over at(1) from the other row. The last use of that row, at(3), isn't
  // inherited either.
  EXPECT_EQ(stored.addedAt, at(20));
  EXPECT_EQ(stored.lastUsedAt, std::nullopt);
  EXPECT_EQ(ids(library.all()), std::vector<std::string>{"b"});
  EXPECT_EQ(library.modelAt("/m/x.gguf")->id, "b");
}

TEST_F(ModelLibraryTest, ListingOrderAndMarkingUsed) {
  EXPECT_TRUE(library.all().empty());
  library.registerModel(record("first", "/m/1", at(1)));
  library.registerModel(record("second", "/m/2", at(2)));
  library.registerModel(record("third", "/m/3", at(3)));
  // While nothing has been used, the model added last comes first.
  EXPECT_EQ(ids(library.all()), (std::vector<std::string>{"third", "second", "first"}));
  const auto reportsBefore = reports.size();
  library.markUsed("first", at(10));
  library.markUsed("second", at(10));
  // An unknown ID is ignored without an error.
  library.markUsed("missing", at(10));
  EXPECT_EQ(reports.size(), reportsBefore);  // marking used is no reported change
  // Used models come before unused ones, so "third" drops to the end although it was added last.
  // The two with equal use times are ordered by their added dates, the newer first.
  EXPECT_EQ(ids(library.all()), (std::vector<std::string>{"second", "first", "third"}));
  library.markUsed("first", at(11));
  EXPECT_EQ(ids(library.all()), (std::vector<std::string>{"first", "second", "third"}));
}

TEST_F(ModelLibraryTest, RemoveAndRelocate) {
  library.registerModel(record("a", "/m/a", at(1)));
  library.registerModel(record("b", "/m/b", at(2)));
  // Drops the reports from the setup, so that the checks below see only what remove causes.
  reports.clear();
  EXPECT_EQ(library.remove("none"), std::nullopt);
  EXPECT_TRUE(reports.empty());
  auto removed = library.remove("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, "a");
  // The report holds the list as it is after the removal.
  EXPECT_EQ(reports, (std::vector<std::vector<std::string>>{{"b"}}));

  auto withProjector = record("p", "/m/p.gguf", at(3));
  withProjector.mmprojPath = "/m/mmproj.gguf";
  withProjector.volumeID = "OLD";
  library.registerModel(withProjector);
  // No projector path is passed, and the old one must not survive, since it belongs to the former
  // place. The recorded volume "OLD" goes for the same reason.
  library.relocate("p", "/n/p.gguf", std::nullopt);
  auto moved = library.model("p");
  EXPECT_EQ(moved->rootPath, "/n/p.gguf");
  EXPECT_EQ(moved->mmprojPath, std::nullopt);
  EXPECT_EQ(moved->volumeID, std::nullopt);
  reports.clear();
  library.relocate("nobody", "/x", "/y");
  // An unknown ID changes no row here, but relocate still reports once, unlike remove.
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(ModelLibraryTest, UndecodableRowsAreLeftOutButOverwrittenByTheirID) {
  library.registerModel(record("good", "/m/shared", at(1)));
  db.write([](sql::Connection& c) {
    // Makes the capabilities undecodable and renames the row in one statement, so the damaged row
    // can later be addressed by the ID "bad".
    c.execute("UPDATE local_model SET capabilities_json = 'nonsense', id = 'bad' WHERE id = 'good'");
  });
  EXPECT_TRUE(library.all().empty());
  EXPECT_EQ(library.model("bad"), std::nullopt);
  // Uses the same path as the damaged row. That row can't be decoded, so it isn't recognised as
  // the earlier entry and stays, which the count of 2 confirms.
  library.registerModel(record("other", "/m/shared", at(2)));
  EXPECT_EQ(db.read([](sql::Connection& c) { return c.fetchValue<std::int64_t>("SELECT COUNT(*) FROM local_model"); }),
            2);
  // An equal ID does overwrite the damaged row, even though the path differs.
  auto replaced = library.registerModel(record("bad", "/m/elsewhere", at(3)));
  EXPECT_EQ(replaced.addedAt, at(3));  // the old row could not be read, so its dates are not taken over
  EXPECT_EQ(ids(library.all()), (std::vector<std::string>{"bad", "other"}));
}

TEST_F(ModelLibraryTest, RegistrationByInspection) {
  GGUFModel gguf;
  // The display name is put together from the general name and the label of the file type, which
  // gives "Tiny Q8_0".
  gguf.str("general.architecture", "llama").str("general.name", "Tiny").u32("general.file_type", 7);
  gguf.write(dir / "tiny.gguf");
  auto stored = library.registerGGUF(dir / "tiny.gguf", LibrarySource::importFolder, {});
  EXPECT_EQ(stored.displayName, "Tiny Q8_0");
  EXPECT_EQ(library.model(stored.id), stored);
  const auto firstAdded = stored.addedAt;
  // Inspecting the same file again leads to the same row, so the first added date is kept.
  EXPECT_EQ(library.registerGGUF(dir / "tiny.gguf", LibrarySource::importFolder, {}).addedAt, firstAdded);

  writeFile(dir / "mlx" / "config.json", R"({"model_type": "llama"})");
  writeFile(dir / "mlx" / "model.safetensors", "w");
  writeFile(dir / "mlx" / "tokenizer.json", "{}");
  RegistrationContext context;
  // An ID given in the context is used as it is for the stored row.
  context.id = "catalogue-id";
  EXPECT_EQ(library.registerMLX(dir / "mlx", LibrarySource::download, context).id, "catalogue-id");

  // A failed inspection writes nothing and reports nothing.
  const auto before = reports.size();
  // A projector file is readable GGUF but no model of its own, so registering it must throw.
  GGUFModel{}.str("general.type", "mmproj").write(dir / "mmproj.gguf");
  EXPECT_THROW(library.registerGGUF(dir / "mmproj.gguf", LibrarySource::importFolder, {}), OrvaneCore::UserFacingError);
  EXPECT_THROW(library.registerMLX(dir / "nothing", LibrarySource::importFolder, {}), OrvaneCore::UserFacingError);
  EXPECT_EQ(reports.size(), before);
  // The GGUF file registered twice and the MLX folder make two rows; the failed attempts add none.
  EXPECT_EQ(library.all().size(), 2u);
}

TEST_F(ModelLibraryTest, AvailabilityOfMLXFoldersNeedsEveryWeightFile) {
  const auto folder = dir / "mlx";
  writeFile(folder / "config.json", "{}");
  // The index asks for two files but only the first is written, so the model has to count as
  // missing until the second arrives.
  writeFile(folder / "model.safetensors.index.json",
            R"({"weight_map": {"a": "model-1.safetensors", "b": "model-2.safetensors"}})");
  writeFile(folder / "model-1.safetensors", "w");
  auto m = record("m", folder.string(), at(1));
  m.format = OrvaneCore::ModelFormat::mlx;
  library.registerModel(m);
  const auto missing = ModelAvailability::missingBecause(MissingReason::fileMissing());
  EXPECT_EQ(library.availability("m"), missing);
  writeFile(folder / "model-2.safetensors", "w");
  EXPECT_TRUE(library.availability("m").isAvailable());
  // Without an index and weight files the list of needed files is empty. That must not pass as
  // complete merely because nothing in it is missing.
  fs::remove(folder / "model.safetensors.index.json");
  fs::remove(folder / "model-1.safetensors");
  fs::remove(folder / "model-2.safetensors");
  EXPECT_EQ(ModelLibrary::availability(m, noUUIDs()), missing);  // no weights listed at all
  EXPECT_EQ(library.availability("unknown"), missing);

  writeFile(dir / "plain.gguf", "x");
  // A GGUF record needs only its one file.
  EXPECT_TRUE(ModelLibrary::availability(record("g", (dir / "plain.gguf").string(), at(1)), noUUIDs()).isAvailable());
}

TEST_F(ModelLibraryTest, ServedModelsAndNames) {
  writeFile(dir / "here.gguf", "x");
  auto here = record("Here", (dir / "here.gguf").string(), at(1));
  // The stray slashes must not end up in the publisher, which is the first part that isn't empty.
  here.hfRepo = "/unsloth//Here-GGUF";
  library.registerModel(here);
  library.registerModel(record("gone", (dir / "gone.gguf").string(), at(2)));
  auto mlx = record("mlx-empty", (dir / "mlx").string(), at(3));
  mlx.format = OrvaneCore::ModelFormat::mlx;
  // The folder exists but holds no weights, so the record is left out of the served models just
  // like the one whose file is gone.
  fs::create_directories(dir / "mlx");
  library.registerModel(mlx);

  auto served = library.servedModels();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0], ServedModel(library.model("Here").value()));
  EXPECT_EQ(served[0].publisher, "unsloth");

  // Aliases map a name to a model ID. Their names match in any letter case, and an alias whose
  // target isn't in the library finds nothing.
  const std::map<std::string, std::string> aliases{{"Fast", "gone"}, {"NOWHERE", "missing-id"}};
  EXPECT_EQ(library.model("Here", aliases)->id, "Here");
  EXPECT_EQ(library.model("here", aliases), std::nullopt);  // identifiers match letter case exactly
  EXPECT_EQ(library.model("fAST", aliases)->id, "gone");    // unreachable records are still found
  EXPECT_EQ(library.model("nowhere", aliases), std::nullopt);
  EXPECT_EQ(library.model("gone", {})->id, "gone");
}

TEST(ServedModel, Publisher) {
  // Empty parts are skipped, so "///" leaves nothing and falls back to "local", while a name
  // without a slash is its own publisher.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "local"},
      {"", "local"},
      {"///", "local"},
      {"/Qwen/Qwen3-8B", "Qwen"},
      {"mlx-community/Qwen3-8B-4bit", "mlx-community"},
      {"solo", "solo"},
  };
  for (const auto& [repo, publisher] : cases)
    EXPECT_EQ(ServedModel::publisherFromRepo(repo), publisher) << repo.value_or("<none>");
}

TEST_F(ModelLibraryTest, ReasoningBackfill) {
  GGUFModel thinking;
  thinking.str("general.architecture", "qwen3").str("tokenizer.chat_template", "{% if enable_thinking %}{% endif %}");
  thinking.write(dir / "think-00001-of-00002.gguf");
  // The second part carries no metadata, and the record below points to it. The template can
  // therefore only be found by going to the first part.
  GGUFModel{}.write(dir / "think-00002-of-00002.gguf");
  thinking.write(dir / "catalogue.gguf");
  library.registerModel(record("think", (dir / "think-00002-of-00002.gguf").string(), at(1)));
  auto catalogued = record("catalogued", (dir / "catalogue.gguf").string(), at(2));
  // A catalogue entry is left alone, although its file has the same thinking template.
  catalogued.catalogueModelID = "entry";
  library.registerModel(catalogued);
  GGUFModel{}.write(dir / "plain.gguf");
  library.registerModel(record("plain", (dir / "plain.gguf").string(), at(3)));
  // Registered before the file exists, like a model on a disconnected drive.
  const auto away = dir / "away" / "think.gguf";
  library.registerModel(record("away", away.string(), at(4)));

  reports.clear();
  EXPECT_EQ(library.backfillReasoning(), std::vector<std::string>{"think"});
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_TRUE(library.model("think")->capabilities.reasoning);
  EXPECT_FALSE(library.model("catalogued")->capabilities.reasoning);

  thinking.write(away);  // the drive is back
  // The unreachable model was not settled in the first run, so it is picked up once its file
  // appears.
  EXPECT_EQ(library.backfillReasoning(), std::vector<std::string>{"away"});
  EXPECT_TRUE(library.backfillReasoning().empty());
  // Each run that changed something reports once, and the last run, which found nothing to do,
  // adds no report.
  EXPECT_EQ(reports.size(), 2u);
}

TEST_F(ModelLibraryTest, NonChatRoleBackfill) {
  // Each file differs only in its architecture: bert embeds, whisper handles speech, and llama
  // chats. The fourth is bert again, but belongs to a catalogue entry and must keep its role.
  GGUFModel{}.str("general.architecture", "bert").write(dir / "embedder.gguf");
  GGUFModel{}.str("general.architecture", "whisper").write(dir / "whisper-small.gguf");
  GGUFModel{}.str("general.architecture", "llama").write(dir / "chat.gguf");
  GGUFModel{}.str("general.architecture", "bert").write(dir / "catalogue-embed.gguf");
  library.registerModel(record("embedder", (dir / "embedder.gguf").string(), at(1)));
  library.registerModel(record("speech", (dir / "whisper-small.gguf").string(), at(2)));
  library.registerModel(record("chat", (dir / "chat.gguf").string(), at(3)));
  auto catalogued = record("catalogued", (dir / "catalogue-embed.gguf").string(), at(4));
  catalogued.catalogueModelID = "entry";
  library.registerModel(catalogued);

  auto written = library.backfillNonChatRoles();
  // Sorted first, so that the test doesn't depend on the order in which rows are visited.
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"embedder", "speech"}));
  EXPECT_EQ(
      capabilitiesJSON("embedder"),
      R"({"chat":false,"coding":false,"documents":false,"embeddings":true,"reasoning":false,"rerank":false,"tool_calling":false,"vision":false})");
  // No other role replaces chat for the speech model; every remaining capability keeps its
  // default.
  EXPECT_EQ(library.model("speech")->capabilities, ModelCapabilities{.chat = false});
  EXPECT_TRUE(library.model("chat")->capabilities.chat);
  EXPECT_TRUE(library.model("catalogued")->capabilities.chat);
  // A second run finds nothing to correct, so the backfill can be repeated without further writes.
  EXPECT_TRUE(library.backfillNonChatRoles().empty());
}

TEST_F(ModelLibraryTest, KVLayoutBackfill) {
  GGUFModel gguf;
  // These values give a head dimension of 512 / 8 = 64 and 2 key-value heads.
  gguf.str("general.architecture", "llama")
      .u32("llama.block_count", 4)
      .u32("llama.attention.head_count", 8)
      .u32("llama.attention.head_count_kv", 2)
      .u32("llama.embedding_length", 512);
  gguf.write(dir / "model.gguf");
  GGUFModel{}.write(dir / "bare.gguf");
  auto withProfile = record("profile", (dir / "model.gguf").string(), at(1));
  withProfile.kvLayoutJSON.reset();
  // Deliberately wrong numbers, which the values from the header have to replace.
  withProfile.kvHeads = 99;
  withProfile.headDim = 99;
  auto bare = record("bare", (dir / "bare.gguf").string(), at(2));
  bare.kvLayoutJSON.reset();
  // The header of this file has no layout to offer, so the stored 3 must be kept and not cleared.
  bare.kvHeads = 3;
  auto broken = record("broken", (dir / "broken.gguf").string(), at(3));
  broken.kvLayoutJSON.reset();
  writeFile(dir / "broken.gguf", "not gguf");
  for (const auto& m : {withProfile, bare, broken}) library.registerModel(m);

  auto written = library.backfillKVLayouts();
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"bare", "profile"}));
  auto profile = library.model("profile");
  EXPECT_EQ(profile->kvLayoutJSON, "{}");
  EXPECT_EQ(profile->kvHeads, 2);
  EXPECT_EQ(profile->headDim, 64);
  auto bareAfter = library.model("bare");
  // The layout is filled in even though the header gave no numbers, which keeps this row out of
  // the next run.
  EXPECT_EQ(bareAfter->kvLayoutJSON, "{}");
  EXPECT_EQ(bareAfter->kvHeads, 3);
  EXPECT_EQ(bareAfter->headDim, std::nullopt);
  // A file that can't be read leaves the field empty. The row isn't listed as written, so the
  // second run also returns nothing.
  EXPECT_EQ(library.model("broken")->kvLayoutJSON, std::nullopt);
  EXPECT_TRUE(library.backfillKVLayouts().empty());
}
