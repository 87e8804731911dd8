/*
 * Covers the storage forms of a library record: the local_model table, the JSON document, the KV
 * layout text and the import identifier. Table tests start from an in-memory database that has to
 * be migrated before a record can be inserted, and compare both the decoded record and the raw
 * column text. The JSON tests run the same full sample record through the snake case encoder and
 * decoder, where capabilities and dates are written differently from the table.
 */
#include <StorageKit/LocalModel.hpp>

#include <gtest/gtest.h>
#include <sql/Database.hpp>
#include <sql/Error.hpp>
#include <sql/Record.hpp>

using namespace StorageKit;
using OrvaneCore::Date;

namespace {

// Rounds to the nearest tick of the date type instead of cutting off, so a fraction that a double
// cannot hold exactly does not land one tick too low.
Date atSeconds(double seconds) {
  return Date(std::chrono::round<Date::duration>(std::chrono::duration<double>(seconds)));
}

// Sets a value for each of the 23 columns, so a column that is lost or swapped on the way to the
// table shows up as an unequal record. A new field should be given a value here too.
LocalModel fullModel() {
  LocalModel m;
  m.id = "qwen3-8b-q4";
  m.catalogueModelID = "qwen3-8b";
  m.displayName = "Qwen3 8B";
  m.engine = OrvaneCore::EngineID::mlx;
  m.format = OrvaneCore::ModelFormat::mlx;
  m.quant = "4bit";
  m.hfRepo = "owner/repo";
  m.rootPath = "/models/qwen3";
  m.mmprojPath = "/models/mmproj.gguf";
  m.sizeBytes = 5'000'000'000ull;
  m.arch = "qwen3";
  m.layers = 36;
  m.kvHeads = 8;
  m.headDim = 128;
  m.maxContext = 40960;
  m.capabilities.toolCalling = true;
  m.source = LibrarySource::importLMStudio;
  m.licenceName = "Apache-2.0";
  m.licenceURL = "https://example.invalid/licence";
  m.addedAt = atSeconds(1'700'000'000.25);
  m.lastUsedAt = atSeconds(1'700'000'100.5);
  m.volumeID = "1234-ABCD";
  m.kvLayoutJSON = LocalModel::encodeKVLayout({.kvLayers = 12});
  return m;
}

// Gives every caller its own database with both migrations applied, so tests cannot affect one
// another.
sql::Database migrated() {
  auto db = sql::Database::openInMemory();
  sql::Migrator migrator;
  LibraryMigrations::registerMigrations(migrator);
  migrator.migrate(db);
  return db;
}

}  // namespace

TEST(LibraryMigrations, CreateTheTableThenAddTheLayoutColumn) {
  auto db = sql::Database::openInMemory();
  sql::Migrator migrator;
  LibraryMigrations::registerMigrations(migrator);
  // The order matters, because the second migration alters the table that the first one creates.
  EXPECT_EQ(migrator.identifiers(), (std::vector<std::string>{"library.v1", "library.v2"}));
  migrator.migrate(db);
  EXPECT_EQ(migrator.appliedIdentifiers(db), migrator.identifiers());
  auto columns = db.read([](sql::Connection& c) {
    std::vector<std::string> names;
    for (const auto& row : c.fetchAll("PRAGMA table_info(local_model)")) names.push_back(row.get<std::string>("name"));
    return names;
  });
  // Fatal, because the loop below indexes 23 names. That loop compares by position, so the order
  // of the columns is checked along with their names.
  ASSERT_EQ(columns.size(), 23u);
  for (std::size_t i = 0; i < 23; ++i) EXPECT_EQ(columns[i], LocalModel::columns[i]);
  auto index = db.read([](sql::Connection& c) {
    return c.fetchAll("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'local_model_root_path'").size();
  });
  EXPECT_EQ(index, 1u);
  migrator.migrate(db);  // applied once only
}

TEST(LocalModel, RoundTripsThroughTheTableWithItsEncodings) {
  auto db = migrated();
  LocalModel full = fullModel();
  // Leaves the optional fields unset, so they pass through the table as NULL and must come back
  // empty.
  LocalModel sparse;
  sparse.id = LocalModel::importID(LibrarySource::importFolder, "/m/a.gguf");
  sparse.displayName = "A";
  sparse.rootPath = "/m/a.gguf";
  sparse.sizeBytes = ~0ull;  // beyond the signed range, kept exactly
  sparse.source = LibrarySource::importFolder;
  sparse.addedAt = atSeconds(0);
  db.write([&](sql::Connection& c) {
    sql::insertRecord(c, full);
    sql::insertRecord(c, sparse);
  });
  db.read([&](sql::Connection& c) {
    EXPECT_EQ(sql::fetchRecord<LocalModel>(c, full.id), full);
    EXPECT_EQ(sql::fetchRecord<LocalModel>(c, sparse.id), sparse);
    // Reads raw columns, because a round trip alone would also pass if writer and reader changed
    // their spelling together and so stopped matching existing databases. Capability keys are
    // stored in snake case, layout keys in camel case, and dates as seconds with a fraction.
    auto row = c.fetchOne(
        "SELECT engine, source, capabilities_json, added_at, kv_layout_json FROM local_model WHERE id = ?", full.id);
    EXPECT_EQ(row->get<std::string>("engine"), "mlx");
    EXPECT_EQ(row->get<std::string>("source"), "import_lmstudio");
    EXPECT_EQ(
        row->get<std::string>("capabilities_json"),
        R"({"chat":true,"coding":false,"documents":false,"embeddings":false,"reasoning":false,"rerank":false,"tool_calling":true,"vision":false})");
    EXPECT_DOUBLE_EQ(row->get<double>("added_at"), 1'700'000'000.25);
    EXPECT_EQ(row->get<std::string>("kv_layout_json"), R"({"kvLayers":12})");
  });
}

TEST(LocalModel, RowsWithForeignWordsOrBadCapabilitiesDoNotDecode) {
  auto db = migrated();
  // This row is needed for the last check: an UPDATE that touches no row would not trigger the
  // table's constraint.
  db.write([](sql::Connection& c) { sql::insertRecord(c, fullModel()); });
  const char* corruptions[] = {
      "UPDATE local_model SET engine = 'ollama'",
      "UPDATE local_model SET format = 'onnx'",
      "UPDATE local_model SET capabilities_json = 'not json'",
      "UPDATE local_model SET capabilities_json = '{\"chat\":1}'",
  };
  for (const char* statement : corruptions) {
    SCOPED_TRACE(statement);
    // A fresh database for each statement, so that every decoding failure comes from that one
    // corruption alone. The last statement is valid JSON but has a number where a boolean is
    // expected.
    auto copy = migrated();
    copy.write([&](sql::Connection& c) {
      sql::insertRecord(c, fullModel());
      c.execute(statement);
    });
    copy.read([](sql::Connection& c) {
      EXPECT_THROW(sql::fetchRecord<LocalModel>(c, std::string("qwen3-8b-q4")), sql::DecodeError);
    });
  }
  // The table itself refuses a source outside the four.
  EXPECT_THROW(db.write([](sql::Connection& c) { c.execute("UPDATE local_model SET source = 'torrent'"); }),
               sql::Error);
}

TEST(LocalModel, JSONDocumentNestsCapabilitiesAsAnObject) {
  auto encoder = OrvaneCore::makeSnakeCaseJSONEncoder();
  auto decoder = OrvaneCore::makeSnakeCaseJSONDecoder();
  LocalModel m = fullModel();
  // Drops the second date with a fraction, which would not survive the document's whole seconds,
  // and lets the test check that an empty field has no key.
  m.lastUsedAt.reset();
  auto tree = encoder.value(m);
  // The table keeps capabilities as a string of JSON text, while the document holds them as a
  // nested object under the same key.
  EXPECT_TRUE(tree["capabilities_json"].is_object());
  EXPECT_EQ(tree["capabilities_json"]["tool_calling"], true);
  EXPECT_EQ(tree["source"], "import_lmstudio");
  EXPECT_FALSE(tree.contains("last_used_at"));
  m.addedAt = atSeconds(1'700'000'000);  // the document's dates carry whole seconds
  EXPECT_EQ(decoder.decode<LocalModel>(encoder.encode(m)), m);
  auto changed = m;
  changed.kvLayoutJSON.reset();
  EXPECT_NE(changed, m);
  auto copy = m;
  EXPECT_EQ(std::hash<LocalModel>{}(copy), std::hash<LocalModel>{}(m));
  // The decoder has to refuse an unknown source by itself here, as no table constraint stands
  // behind it.
  auto noSource = tree;
  noSource["source"] = "torrent";
  EXPECT_THROW(decoder.value<LocalModel>(noSource), OrvaneCore::DecodingError);
}

TEST(LocalModel, KVLayoutTextRoundTripsAndBadTextReadsAsNone) {
  // Every layout field is set, so the comparison below fixes the spelling of all keys, including
  // the nested window.
  FitKit::KVLayout layout{.kvLayers = 12,
                          .recurrentLayers = 36,
                          .recurrentStateBytes = 2'195'456,
                          .swaKVHeads = 4,
                          .swaHeadDim = 256,
                          .slidingWindow = FitKit::SlidingWindow{1024, 10}};
  LocalModel m;
  m.kvLayoutJSON = LocalModel::encodeKVLayout(layout);
  EXPECT_EQ(
      *m.kvLayoutJSON,
      R"({"kvLayers":12,"recurrentLayers":36,"recurrentStateBytes":2195456,"slidingWindow":{"layers":10,"tokens":1024},"swaHeadDim":256,"swaKVHeads":4})");
  EXPECT_EQ(m.kvLayout(), layout);
  EXPECT_EQ(LocalModel::encodeKVLayout({}), "{}");
  // The last two are valid JSON but not objects, so parsing alone is not enough to accept a text.
  for (const char* bad : {"not json", "[1]", "12"}) {
    m.kvLayoutJSON = bad;
    EXPECT_EQ(m.kvLayout(), std::nullopt) << bad;
  }
  m.kvLayoutJSON.reset();
  EXPECT_EQ(m.kvLayout(), std::nullopt);
  // Unreadable keys are dropped one by one.
  m.kvLayoutJSON = R"({"kvLayers":20,"swaHeadDim":"wide","slidingWindow":{"tokens":5}})";
  // The text for swaHeadDim has the wrong type, and the window lacks its layers and is dropped as
  // a whole. The readable kvLayers survives, so one bad key does not lose the rest.
  EXPECT_EQ(m.kvLayout(), (FitKit::KVLayout{.kvLayers = 20}));
}

TEST(LocalModel, ImportIdentifiers) {
  auto id = LocalModel::importID(LibrarySource::importFolder, "/models/x/../a.gguf");
  EXPECT_EQ(id, LocalModel::importID(LibrarySource::importFolder, "/models/./a.gguf"));
  EXPECT_NE(id, LocalModel::importID(LibrarySource::importOllama, "/models/a.gguf"));
  // Eight bytes give 16 hex digits after the prefix.
  ASSERT_EQ(id.size(), std::string("import:folder:").size() + 16);
  EXPECT_EQ(id.rfind("import:folder:", 0), 0u);
  // The first 8 bytes of SHA-256 of "/models/a.gguf" as lowercase hex.
  EXPECT_EQ(id, "import:folder:232cfdc559ef1b78");
  // The digest is the same as for the folder import, so only the path is hashed and the prefix
  // alone keeps the sources apart.
  EXPECT_EQ(LocalModel::importID(LibrarySource::importLMStudio, "/models/a.gguf"), "import:lmstudio:232cfdc559ef1b78");
}
