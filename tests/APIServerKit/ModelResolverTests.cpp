// Model resolution over a real model library on a SQLite file and a scripted
// engine host that reports which models run.
#include <APIServerKit/models/ModelResolver.hpp>

#include <EngineKit/EngineHost.hpp>
#include <StorageKit/ModelLibrary.hpp>
#include <sql/Migrator.hpp>

#include "support/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace APIServerKit;

namespace {

// Reports the models it was given as running; everything else does nothing.
class RunningModels : public EngineKit::EngineHost {
 public:
  // Public so that a test can change what runs between two resolves; loadedModels copies the list
  // on each call, so a resolver built earlier sees the change.
  std::vector<EngineKit::LoadedModel> models;

  conc::Task<std::vector<EngineKit::LoadedModel>> loadedModels() override { co_return models; }
  conc::Task<std::optional<EngineKit::EngineClient>> client(OrvaneCore::OrvaneModelID) override {
    co_return std::nullopt;
  }
  conc::Task<std::optional<EngineKit::RequestQueue>> requestQueue(OrvaneCore::OrvaneModelID) override {
    co_return std::nullopt;
  }
  conc::Task<EngineKit::LoadedModel> load(EngineKit::LoadRequest) override {
    throw std::logic_error("resolution never loads");
    // Never reached, but the co_return makes this function a coroutine, so the throw above happens
    // inside the task and not at a plain call.
    co_return EngineKit::LoadedModel{};
  }
  conc::Task<void> unload(OrvaneCore::OrvaneModelID) override { co_return; }
  conc::Task<void> setKeepAlive(std::optional<EngineKit::KeepAlive>, OrvaneCore::OrvaneModelID) override { co_return; }
  conc::Task<std::optional<std::chrono::system_clock::time_point>> expiresAt(OrvaneCore::OrvaneModelID) override {
    co_return std::nullopt;
  }
};

// A catalogue whose every call fails, as a broken database would.
class FailingCatalog : public StorageKit::ModelCatalog {
 public:
  std::optional<StorageKit::LocalModel> model(const std::string&, const std::map<std::string, std::string>&) override {
    throw std::runtime_error("database is locked");
  }
  std::vector<StorageKit::ServedModel> servedModels() override { throw std::runtime_error("database is locked"); }
};

// Fills in the request alone. With embeddingsOnly set the model doesn't count as a chat model, so
// running("embedder", true) can't become the fallback when chat is required.
EngineKit::LoadedModel running(const std::string& id, bool embeddingsOnly = false, bool reranking = false) {
  EngineKit::LoadedModel m;
  m.request.modelID = OrvaneCore::OrvaneModelID(id);
  m.request.embeddingsOnly = embeddingsOnly;
  m.request.reranking = reranking;
  return m;
}

// Each test gets a new instance, and with it a library, an engine host and a log of its own. The
// resolver under test shares the library and the host with the test, which can therefore alter
// them after building it.
class ModelResolverTest : public testing::Test {
 protected:
  ModelResolverTest() {
    auto db = sql::Database::open(dir.path() / "orvane.sqlite");
    // The migrations run before the library is built on the same database, so that the schema is
    // in place when a test registers its first model.
    sql::Migrator migrator;
    StorageKit::LibraryMigrations::registerMigrations(migrator);
    migrator.migrate(db);
    StorageKit::VolumeEnvironment environment;
    // Fixed answers keep the machine's real disks out of the result: no path has a volume UUID,
    // and each path counts as mounted.
    environment.volumeUUID = [](const std::filesystem::path&) -> std::optional<std::string> { return std::nullopt; };
    environment.isMounted = [](const std::filesystem::path&) { return true; };
    library = std::make_shared<StorageKit::ModelLibrary>(db, StorageKit::ModelLibrary::ChangeCallback{}, environment);
    engines = std::make_shared<RunningModels>();
    // The debug level lets the resolver's fallback lines through, which tests search for with
    // readBack.
    log.emplace(sys::Log::Options{dir.path() / "logs", 1 << 20, 1, sys::LogLevel::debug, false});
  }

  // Registers a library record under the given id. addedSecond is an offset from a fixed base
  // time, so 1 and 2 give records added one second apart, in a known order and independent of the
  // clock.
  void addToLibrary(const std::string& id, int addedSecond) {
    auto file = dir.path() / (id + ".gguf");
    std::ofstream(file) << "x";
    StorageKit::LocalModel m;
    m.id = id;
    m.displayName = id;
    m.rootPath = file.string();
    m.addedAt = OrvaneCore::Date{} + std::chrono::seconds(1'700'000'000 + addedSecond);
    m.source = StorageKit::LibrarySource::importFolder;
    m.kvLayoutJSON = "{}";
    library->registerModel(m);
  }

  // The alias callback captures the map by value, because it outlives this function's parameter.
  ModelResolver resolver(std::map<std::string, std::string> aliases = {}) {
    return ModelResolver{engines, library, [aliases] { return aliases; }, log->logger("api")};
  }

  // Returns the text of the expected 404 and checks its status and code on the way. If the name
  // resolves, "(resolved)" comes back, so the caller's comparison fails with a readable value.
  // Another exception type isn't caught and fails the test.
  std::string message(const std::optional<std::string>& name, bool requireChat = true) {
    try {
      resolver().resolve(name, requireChat);
    } catch (const APIError& e) {
      EXPECT_EQ(e.status, 404u);
      EXPECT_EQ(e.code, "model_not_found");
      return e.message;
    }
    return "(resolved)";
  }

  // Declared first and so destroyed last: the library and the log that keep files in this
  // directory are released before it goes.
  TestSupport::TempDirectory dir;
  std::shared_ptr<StorageKit::ModelLibrary> library;
  std::shared_ptr<RunningModels> engines;
  std::optional<sys::Log> log;
};

}  // namespace

TEST_F(ModelResolverTest, NamesTrimmedAndMatchedExactly) {
  addToLibrary("org/Library-Model", 1);
  // Two chat models run, so the fallback to a single loaded model can't step in and a name that
  // doesn't match has to throw.
  engines->models = {running("chat-a"), running("chat-b")};
  auto r = resolver();
  EXPECT_EQ(r.resolve(" \tchat-a  ", true).loaded()->request.modelID.rawValue(), "chat-a");
  EXPECT_EQ(r.resolve("org/Library-Model", true).library()->id, "org/Library-Model");
  EXPECT_THROW(r.resolve("chat-a\n", true), APIError);  // a line break is not trimmed
  EXPECT_THROW(r.resolve("CHAT-A", true), APIError);    // ids keep their case
  EXPECT_THROW(r.resolve(" \t ", true), APIError);      // spaces only: no name
}

TEST_F(ModelResolverTest, RunningLibraryModelsAndAliasesInAnotherCase) {
  addToLibrary("lib-model", 1);
  addToLibrary("lib-other", 2);
  engines->models = {running("lib-model"), running("outside"), running("third")};
  // The aliases are asked for below in another case than their keys here. A target that runs comes
  // back as loaded; "lib-other" doesn't run and comes back as a library record.
  auto r = resolver({{"Fast", "lib-model"}, {"OUTSIDE-ALIAS", "outside"}, {"Slow", "lib-other"}});
  EXPECT_TRUE(r.resolve("lib-model", true).isLoaded());
  EXPECT_TRUE(r.resolve("fast", true).isLoaded());              // to a running library model
  EXPECT_EQ(r.resolve("outside-alias", true).id(), "outside");  // to a running model outside the library
  EXPECT_EQ(r.resolve("SLOW", true).library()->id, "lib-other");
  EXPECT_EQ(r.resolve("lib-other", true).library()->id, "lib-other");
}

TEST_F(ModelResolverTest, OnlyChatModelIsTheFallbackWithItsLogLine) {
  addToLibrary("lib-model", 1);
  engines->models = {running("embedder", true), running("chat")};
  // Ids are case-sensitive, so "Lib-Model" misses the library's "lib-model" and counts as unknown.
  // The embedder doesn't qualify for chat, which leaves "chat" as the one candidate.
  EXPECT_EQ(resolver().resolve("Lib-Model", true).id(), "chat");
  EXPECT_EQ(resolver().resolve(std::nullopt, true).id(), "chat");
  // requireChat only narrows the fallback: an exact name still wins.
  EXPECT_EQ(resolver().resolve("embedder", true).id(), "embedder");
  auto lines = log->readBack();
  EXPECT_NE(lines.find("API: model \"Lib-Model\" isn't known; using chat, the only loaded chat model"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("API: no model was named; using chat, the only loaded chat model"), std::string::npos);
}

TEST_F(ModelResolverTest, EmbedOnlyAndNotFoundMessages) {
  engines->models = {running("embedder", true)};
  EXPECT_EQ(message(std::nullopt),
            "No model was named, and no chat model is loaded: embedder can only embed or rerank. Load a chat model in "
            "Orvane or name one from /v1/models.");
  // Without the chat requirement the embedder qualifies, and the log line then says "model" and
  // not "chat model".
  EXPECT_EQ(resolver().resolve("nothing", false).id(), "embedder");
  EXPECT_NE(log->readBack().find("using embedder, the only loaded model"), std::string::npos);

  engines->models.clear();
  EXPECT_EQ(
      message("nothing"),
      "The model \"nothing\" isn't downloaded, and no model is loaded. Use one of the IDs from /v1/models, or add "
      "an alias in Orvane Settings → Developer. No models are downloaded yet.");

  // "chat-a" is both in the library and running, yet the message lists it once. "lib-b" was added
  // first but stands last, so the list doesn't follow the time of adding.
  addToLibrary("lib-b", 1);
  addToLibrary("chat-a", 2);
  engines->models = {running("chat-a"), running("chat-z")};
  EXPECT_EQ(
      message(std::nullopt),
      "No model was named, and more than one model is loaded. Use one of the IDs from /v1/models, or add an alias "
      "in Orvane Settings → Developer. Available models: chat-a, chat-z, lib-b.");
}

TEST_F(ModelResolverTest, FailingCatalogue) {
  engines->models = {running("a"), running("b")};
  // Built without an alias callback and without a logger, both of which the resolver has to do
  // without.
  ModelResolver r{engines, std::make_shared<FailingCatalog>(), {}, std::nullopt};
  EXPECT_THROW(r.resolve("x", true), std::runtime_error);  // the lookup's error passes unchanged
  try {
    // With no name there is no record to look up. The catalogue is needed just for the list in the
    // message, and its failure there is swallowed: the running models a and b are still named.
    r.resolve(std::nullopt, true);
    FAIL();
  } catch (const APIError& e) {
    EXPECT_TRUE(e.message.ends_with("Available models: a, b.")) << e.message;
  }
  engines->models.clear();
  try {
    r.resolve(std::nullopt, true);
    FAIL();
  } catch (const APIError& e) {
    EXPECT_TRUE(e.message.ends_with("No models are downloaded yet.")) << e.message;
  }
}
