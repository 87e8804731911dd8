/*
 * Loads tiny model folders through MLXBackend::load and checks what the backend then reports, or
 * which error or log line a bad folder leaves. The fixture writes a good folder before each of its
 * tests; a test adjusts a ModelLoadRequest, loads it, and reads the outcome from the backend, from
 * loadFailure's string or from the lines the log callback collects. In these cases a fault in the
 * main model ends the load with an exception, while a fault in the draft or the prompt cache
 * folder costs one log line and leaves the main model working. The last test stands apart and
 * works on the array library's cache limit.
 */
#include <MLXHelperEngine/MLXBackend.hpp>

#include "EngineTestSupport.hpp"

#include <MLXHelperEngine/LoadError.hpp>

#include <LMCommon/models/ModelFactoryError.hpp>

#include <arrays/Memory.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

using namespace EngineTesting;
using namespace MLXHelperEngine;
using MLXHelperCore::ModelLoadRequest;
using MLXHelperCore::PromptCacheStore;
using testing::HasSubstr;
using TestSupport::TempDirectory;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary directory and log, so folders and lines never carry over from
// one test to another. Within a test they do: lines grows with every load until it is cleared.
class BackendLoading : public ::testing::Test {
 protected:
  void SetUp() override { makeModelFolder(model); }

  // Sets neither a draft nor a prompt cache; tests that need one add it to the returned request.
  // The context length and the model id are the values the first test expects back from the
  // backend.
  ModelLoadRequest request(const fs::path& folder) const {
    ModelLoadRequest r;
    r.modelDirectory = folder;
    r.contextLength = 2048;
    r.modelID = "org/Tiny";
    return r;
  }
  ModelLoadRequest request() const { return request(model); }

  // Waits for the load to finish and lets its exceptions through. The log callback captures the
  // fixture, which outlives every backend a test makes from it.
  std::shared_ptr<MLXBackend> load(ModelLoadRequest r, bool withVision = true) {
    return run(MLXBackend::load(std::move(r), frameworks.families(withVision), [this](std::string_view line) {
      // The load may log from another thread, so appending takes the lock. Tests read lines
      // without it, after load has returned.
      std::lock_guard lock(linesLock);
      lines.emplace_back(line);
    }));
  }

  // Turns the outcome into one string whose start tells the exception types apart. LoadError has
  // to be caught first, or the general handler would take it and report "other: ".
  std::string loadFailure(ModelLoadRequest r) {
    try {
      load(std::move(r));
    } catch (const LoadError& error) {
      return "LoadError: " + error.message();
    } catch (const std::exception& error) {
      return std::string("other: ") + error.what();
    }
    return "no error";
  }

  // dir stands before model because members are initialised in declaration order and model's path
  // is built from dir.
  TempDirectory dir;
  fs::path model = dir.path() / "org" / "Tiny";
  TestFrameworks frameworks;
  std::mutex linesLock;
  std::vector<std::string> lines;
};

}  // namespace

TEST_F(BackendLoading, LoadsATextModelFolderAndTokenizesInsideTheContainer) {
  auto backend = load(request());
  EXPECT_FALSE(backend->supportsImages());
  EXPECT_EQ(backend->contextLength(), 2048);
  EXPECT_EQ(backend->reasoningConfig(), LMCommon::ReasoningConfig::thinkTagsWithEnableThinking());
  EXPECT_FALSE(backend->diskCache());
  EXPECT_FALSE(backend->draft());
  // Only the alias and the path are fixed here; the key goes on after the second bar with a part
  // this test leaves open.
  EXPECT_TRUE(backend->cacheModelKey().starts_with("org/Tiny|" + model.string() + "|")) << backend->cacheModelKey();
  EXPECT_TRUE(lines.empty());

  // "hello" is 3 and "world" is 4; asking for special tokens puts 0 in front.
  EXPECT_EQ(backend->tokenize("hello world", true), (std::vector<std::int64_t>{0, 3, 4}));
  EXPECT_EQ(backend->tokenize("hello world", false), (std::vector<std::int64_t>{3, 4}));
  // The model is reached only inside perform, and the values are copied into a plain vector before
  // they leave it. The cast to a reference throws if the factory built some other model type.
  auto weight = run(backend->container()->perform([](LMCommon::ModelContext& context) {
    return dynamic_cast<TinyTextModel&>(*context.model).parameter("weight").toVector<float>();
  }));
  EXPECT_EQ(weight, (std::vector<float>{1, 2, 3, 4}));
}

TEST_F(BackendLoading, TheMemoryFigureCountsTheArrayLibrarysAllocations) {
  auto backend = load(request());
  auto before = backend->memoryBytes();
  ASSERT_TRUE(before);
  // 1 << 20 floats of 4 bytes each are 4 << 20 bytes, the growth expected below. The array has to
  // stay in scope until the figure is read again, or its memory could already be released.
  auto buffer = arrays::zeros({1 << 20}, arrays::Dtype::Float32);
  EXPECT_GE(*backend->memoryBytes(), *before + (4 << 20));
  EXPECT_GE(*backend->memoryBytes(), static_cast<std::int64_t>(arrays::getActiveMemory()));
}

TEST_F(BackendLoading, FolderAndFactoryFailuresAreLoadErrorsWithTheirText) {
  const fs::path missing = dir.path() / "missing";
  EXPECT_EQ(loadFailure(request(missing)), "LoadError: Model directory not found: " + missing.string());

  const fs::path unknown = dir.path() / "unknown";
  FolderContents contents;
  contents.modelType = "no_such_family";
  makeModelFolder(unknown, contents);
  EXPECT_EQ(loadFailure(request(unknown)), "LoadError: Unsupported model type: no_such_family");

  // Too few positions for the shortest context: refused before the model is built.
  const fs::path narrow = dir.path() / "narrow";
  makeModelFolder(narrow);
  // Replaces the good config written just before, so the position count of 128 is the only thing
  // wrong with this folder.
  write(narrow / "config.json", R"({"model_type": "tiny", "hidden_size": 4, "max_position_embeddings": 128})");
  EXPECT_THAT(loadFailure(request(narrow)),
              testing::StartsWith("LoadError: Invalid model configuration: max_position_embeddings is 128"));

  const fs::path noTokenizer = dir.path() / "no-tokenizer";
  makeModelFolder(noTokenizer);
  fs::remove(noTokenizer / "tokenizer.json");
  // A folder without tokenizer.json fails with an exception other than LoadError. Only that is
  // fixed here, not the text.
  EXPECT_THAT(loadFailure(request(noTokenizer)), testing::StartsWith("other: "));

  // No factory is registered, so even the fixture's good folder cannot be loaded.
  ModelFamilies nothing;
  try {
    run(MLXBackend::load(request(), nothing, [](std::string_view) {}));
    FAIL() << "no error";
  } catch (const LoadError& error) {
    EXPECT_EQ(error.message(), LMCommon::ModelFactoryError::noModelFactoryAvailable().errorDescription());
  }
}

TEST_F(BackendLoading, AVisionTypeIsLoadedByTheVisionFactoryOnlyWithAProcessorFile) {
  const fs::path vision = dir.path() / "vision";
  FolderContents contents;
  contents.modelType = "tiny_vision";
  makeModelFolder(vision, contents);
  // Only the vision registry knows the type: without a processor file the
  // text factory is asked, and it does not know it.
  EXPECT_EQ(loadFailure(request(vision)), "LoadError: Unsupported model type: tiny_vision");

  write(vision / "processor_config.json", "{}");
  auto backend = load(request(vision));
  EXPECT_TRUE(backend->supportsImages());
}

TEST_F(BackendLoading, TheCacheModelKeyUsesTheAliasAndTheStandardisedPath) {
  // The alias goes into the key unchanged, slash included, while the folder is normalised by its
  // text: in "/models/./x/../x" the dot goes and "x/.." cancels out, leaving "/models/x". A
  // trailing slash is dropped too, so different spellings of one folder share a key.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"my-model", "/models/x", "my-model|/models/x"},
      {"models/x", "/models/x", "models/x|/models/x"},
      {"models/x", "/models/./x/../x", "models/x|/models/x"},
      {"a", "/models/x/", "a|/models/x"},
  };
  for (const auto& [alias, folder, key] : cases) EXPECT_EQ(MLXBackend::makeCacheModelKey(alias, folder), key);

  // Steps from org up and back down again, so it names the fixture's model folder by a longer
  // route.
  auto r = request(model.parent_path() / "." / ".." / "org" / "Tiny");
  r.modelID = "my-model";
  EXPECT_TRUE(load(r)->cacheModelKey().starts_with("my-model|" + model.string() + "|"));
}

TEST_F(BackendLoading, ThePromptCacheFolderIsMadeWithItsParentsAndSwept) {
  const fs::path cache = dir.path() / "deep" / "er" / "cache";
  auto r = request();
  r.promptCacheStore = PromptCacheStore(cache, 1 << 20);
  auto backend = load(r);
  ASSERT_TRUE(backend->diskCache());
  EXPECT_EQ(backend->diskCache()->directory(), cache);
  EXPECT_TRUE(fs::is_directory(cache));

  // A partial file abandoned more than an hour ago goes at the next load.
  const fs::path stale = cache / "abc.partial-1-x.safetensors";
  write(stale, "x");
  // Two hours is past the one-hour limit. A fresh file would not do, since it could belong to a
  // write still going on.
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::hours(2));
  load(r);
  EXPECT_FALSE(fs::exists(stale));
}

TEST_F(BackendLoading, APromptCacheFolderThatCannotBeMadeOnlyDisablesTheCache) {
  // A plain file where a parent folder is needed makes creating the cache folder fail.
  write(dir.path() / "blocker", "a file");
  const fs::path cache = dir.path() / "blocker" / "cache";
  auto r = request();
  r.promptCacheStore = PromptCacheStore(cache, 1 << 20);
  auto backend = load(r);
  EXPECT_FALSE(backend->diskCache());
  EXPECT_EQ(lines,
            std::vector<std::string>{"prompt cache disabled: cannot create " + cache.string() + ": Not a directory"});
}

TEST_F(BackendLoading, AFailedMainLoadMakesNoCacheFolder) {
  auto r = request(dir.path() / "missing");
  // The missing cache folder afterwards shows the order of work: it may be created only once the
  // main model has loaded.
  r.promptCacheStore = PromptCacheStore(dir.path() / "cache", 1 << 20);
  EXPECT_THAT(loadFailure(r), HasSubstr("Model directory not found"));
  EXPECT_FALSE(fs::exists(dir.path() / "cache"));
}

TEST_F(BackendLoading, AnAcceptedDraftIsKeptWithItsTokensARound) {
  const fs::path draftFolder = dir.path() / "Tiny-Draft";
  // Written with the same contents as the main model, so vocabulary and tokenizer agree and the
  // draft is accepted.
  makeModelFolder(draftFolder);
  auto r = request();
  r.draftModel = draftFolder;
  r.draftTokens = 3;
  auto backend = load(r);
  ASSERT_TRUE(backend->draft());
  EXPECT_EQ(backend->draft()->tokens, 3);
  ASSERT_TRUE(backend->draft()->model);
  // The two folders hold the same contents, so only comparing pointers shows that the draft is a
  // model of its own.
  EXPECT_NE(backend->draft()->model,
            run(backend->container()->perform([](LMCommon::ModelContext& c) { return c.model; })));
  ASSERT_EQ(lines.size(), 1u);
  // "draft model loaded in <seconds with one decimal> s: <folder name> (<n> tokens a round)"
  const std::string prefix = "draft model loaded in ", suffix = " s: Tiny-Draft (3 tokens a round)";
  ASSERT_THAT(lines[0], testing::StartsWith(prefix));
  ASSERT_THAT(lines[0], testing::EndsWith(suffix));
  const std::string seconds = lines[0].substr(prefix.size(), lines[0].size() - prefix.size() - suffix.size());
  // The shortest valid text is like "0.1". The check also keeps size() - 2 below from wrapping
  // round on a shorter one.
  ASSERT_GE(seconds.size(), 3u);
  EXPECT_EQ(seconds[seconds.size() - 2], '.') << seconds;
  EXPECT_EQ(seconds.find_first_not_of("0123456789."), std::string::npos) << seconds;
}

TEST_F(BackendLoading, ARefusedOrFailedDraftLeavesALogLineAndTheMainModelServing) {
  // For the case without a config, line is only the start of the message; the loop adds the draft
  // folder's path, which is not known in the table.
  struct Case {
    std::string name;
    FolderContents contents;
    bool removeConfig = false;
    std::string line;
  };
  FolderContents biggerVocabulary, unknownType, otherSplit;
  biggerVocabulary.vocabSize = 151936;
  unknownType.modelType = "no_such_family";
  // Only the unknown-word id differs, so this draft passes the vocabulary size check and is
  // refused by the tokenizer comparison.
  otherSplit.unknownID = 3;
  const std::vector<Case> cases = {
      {"bigger", biggerVocabulary, false,
       "draft model not used: its vocabulary (151936 tokens) differs from the main model's (7); use a small model "
       "from the same family"},
      {"unknown", unknownType, false, "draft model not used: Unsupported model type: no_such_family"},
      {"split", otherSplit, false, "draft model not used: its tokenizer splits text differently from the main model's"},
      {"no-config", {}, true, "draft model not used: no config.json in "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path draftFolder = dir.path() / c.name;
    makeModelFolder(draftFolder, c.contents);
    if (c.removeConfig) fs::remove(draftFolder / "config.json");
    // Drops the lines of the previous case, since the comparison below expects exactly one.
    lines.clear();
    auto r = request();
    r.draftModel = draftFolder;
    auto backend = load(r);
    EXPECT_FALSE(backend->draft());
    EXPECT_EQ(backend->tokenize("hello", false), std::vector<std::int64_t>{3});
    EXPECT_EQ(lines, std::vector<std::string>{c.removeConfig ? c.line + draftFolder.string() : c.line});
  }
}

TEST_F(BackendLoading, AVisionMainModelRefusesTheDraftWithoutReadingIt) {
  const fs::path vision = dir.path() / "vision";
  FolderContents contents;
  contents.modelType = "tiny_vision";
  makeModelFolder(vision, contents);
  write(vision / "preprocessor_config.json", "{}");
  auto r = request(vision);
  // This folder does not exist. Had the load looked at it, the line would complain of a missing
  // config.json instead of naming the image support.
  r.draftModel = dir.path() / "no-such-draft";
  auto backend = load(r);
  EXPECT_TRUE(backend->supportsImages());
  EXPECT_FALSE(backend->draft());
  EXPECT_EQ(lines, std::vector<std::string>{
                       "draft model not used: the main model reads images, and speculative decoding is for text "
                       "models"});
}

TEST_F(BackendLoading, ARequestThisBackendDidNotPrepareFailsOnItsStream) {
  auto backend = load(request());
  auto foreign = std::make_shared<const MLXHelperCore::PreparedRequest>();
  // generate itself returns normally; the refusal is thrown when the first event is asked for.
  auto handle = backend->generate(foreign);
  EXPECT_THROW(handle.events().next(), std::invalid_argument);
}

TEST(BufferCacheLimit, IsASixteenthOfTheMemoryBetween512MiBAnd2GiB) {
  const auto previous = arrays::getCacheLimit();
  const std::uint64_t gib = std::uint64_t(1) << 30;
  // 16 GiB / 16 is 1 GiB and 8 GiB / 16 is exactly the lower bound. 64 GiB would give 4 GiB and
  // 1024 GiB would give 64 GiB, so both are cut to 2 GiB, while 2 GiB would give 128 MiB and is
  // raised to 512 MiB.
  for (auto [memory, limit] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {16 * gib, gib}, {8 * gib, gib / 2}, {64 * gib, 2 * gib}, {2 * gib, gib / 2}, {1024 * gib, 2 * gib}}) {
    applyBufferCacheLimit(memory);
    EXPECT_EQ(arrays::getCacheLimit(), limit) << memory;
  }
  // The limit belongs to the array library and not to a backend, so the old value is put back for
  // the tests that run after this one.
  arrays::setCacheLimit(previous);
}
