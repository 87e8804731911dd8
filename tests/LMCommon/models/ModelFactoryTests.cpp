/*
 * Follows a model load from configuration to container with fakes for the downloader, the
 * tokenizer loader and the factories. Resolution turns a configuration into local folders,
 * downloading where needed; a factory then builds a context from those folders, and a container
 * may wrap it. The registry tests register fake factories under the framework names and check
 * which is asked first, when the search goes on and whose error comes out. The fakes record what
 * they receive, so the tests can check the order and number of steps as well as the result.
 * Framework registrations outlive a single registry object, so each test that makes them must also
 * undo them.
 */
#include "shared/FactoryErrorText.hpp"
#include "shared/RunTask.hpp"
#include <LMCommon/models/ModelFactory.hpp>
#include <LMCommon/models/ModelFactoryError.hpp>
#include <LMCommon/models/ModelFactoryRegistry.hpp>
#include <LMCommon/models/ModelFactoryTrampoline.hpp>

#include "shared/PieceTokenizer.hpp"

#include <conc/TaskHandle.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace LMCommon;

namespace {

// The least a context needs as a model; the tests look at its identity and training flag, not at
// its output.
class StubModel : public LanguageModel {
 public:
  using LanguageModel::prepare;
  PrepareResult prepare(const LMInput& input, Caches&, std::optional<LMOutput::State>,
                        const PrefillParameters&) override {
    return PrepareResult::tokens(input.text);
  }
};

// The defaulted equality compares all the fields, so a test can check a whole list of calls, order
// included, in one expectation.
struct DownloadCall {
  std::string id;
  std::optional<std::string> revision;
  std::vector<std::string> patterns;
  bool useLatest;
  friend bool operator==(const DownloadCall&, const DownloadCall&) = default;
};

// Answers every repository with a folder under /downloads after reporting
// one step of progress; ids in `failing` throw instead.
class FakeDownloader : public Downloader {
 public:
  std::vector<DownloadCall> calls;
  std::set<std::string> failing;
  conc::Task<std::filesystem::path> download(std::string id, std::optional<std::string> revision,
                                             std::vector<std::string> patterns, bool useLatest,
                                             ProgressHandler progressHandler) override {
    // Recorded before the failure check, so a download that throws still shows up in `calls`.
    calls.push_back({id, revision, patterns, useLatest});
    // In a coroutine body this exception goes to the task's promise instead of straight out of the
    // call, so a test sees it when it runs the task.
    if (failing.count(id)) throw std::runtime_error("download of " + id + " failed");
    // One unit of one is a fraction of 1.0, the value the progress test expects.
    progressHandler(Progress{1, 1});
    // The id keeps its slash, so "org/model" becomes /downloads/org/model. An id with a leading
    // slash would replace the /downloads part.
    co_return std::filesystem::path("/downloads") / id;
  }
};

class FakeTokenizerLoader : public TokenizerLoader {
 public:
  // Mutable because `load` is const and factories hold the loader through a pointer to const; the
  // lock guards `folders`.
  mutable std::mutex lock;
  mutable std::vector<std::filesystem::path> folders;
  conc::Task<std::shared_ptr<Tokenizer>> load(std::filesystem::path directory) const override {
    {
      // The inner block ends before the coroutine returns, so the lock is held just for the
      // append.
      std::lock_guard guard(lock);
      folders.push_back(directory);
    }
    co_return std::make_shared<LMCommonTesting::PieceTokenizer>(std::vector<std::string>{"a"});
  }
};

// Accepts model folders by their own name; any other folder fails the way
// `refuse` says.
class FakeFactory : public ModelContainerFactory {
 public:
  FakeFactory(std::string label, std::set<std::string> accepted)
      : label(std::move(label)), accepted(std::move(accepted)) {}

  // Ends up in the default prompt of a loaded context, which is how tests tell which factory did
  // the work.
  std::string label;
  std::set<std::string> accepted;
  // A replacement must throw: if it returned normally, `_load` would carry on and load the folder
  // it was meant to refuse.
  std::function<void(const std::string& folder)> refuse = [](const std::string& folder) {
    throw ModelFactoryError::unsupportedModelType(folder);
  };
  AbstractModelRegistry registry;
  // Holds refused configurations too, so its size is the number of attempts made on this factory.
  std::vector<ResolvedModelConfiguration> received;

  const AbstractModelRegistry& modelRegistry() const override { return registry; }

  // Records the attempt, decides by the last part of the model folder, loads the tokenizer and
  // then builds a context marked with the label. The order matters to the tests: a refused folder
  // counts as an attempt but never reaches the tokenizer loader.
  conc::Task<ModelContext> _load(ResolvedModelConfiguration configuration,
                                 std::shared_ptr<const TokenizerLoader> tokenizerLoader) override {
    received.push_back(configuration);
    // For /srv/models/org/vlm this gives "vlm"; a path with a trailing slash would give an empty
    // name and be refused.
    auto folder = configuration.modelDirectory.filename().string();
    if (!accepted.count(folder)) refuse(folder);
    auto tokenizer = co_await tokenizerLoader->load(configuration.tokenizerDirectory);
    ModelConfiguration loaded(configuration.modelDirectory);
    loaded.defaultPrompt = "loaded by " + label;
    co_return ModelContext(loaded, std::make_shared<StubModel>(), nullptr, tokenizer);
  }
};

// Hands out the same factory at each call, so a test can keep its own pointer to that factory and
// inspect what it received.
class FixedTrampoline : public ModelFactoryTrampoline {
 public:
  explicit FixedTrampoline(std::shared_ptr<ModelFactory> factory) : factory(std::move(factory)) {}
  std::shared_ptr<ModelFactory> modelFactory() const override { return factory; }
  std::shared_ptr<ModelFactory> factory;
};

// Registers the frameworks' trampoline classes for one test.
struct Frameworks {
  // A null pointer means that the framework is not registered, as if it were not part of the
  // program.
  std::shared_ptr<FakeFactory> vision, text;
  Frameworks(std::shared_ptr<FakeFactory> vision, std::shared_ptr<FakeFactory> text)
      : vision(std::move(vision)), text(std::move(text)) {
    // `this->` is needed here: the parameters have the same names and were moved from in the
    // initialiser list, so the bare names would be empty pointers.
    if (this->vision)
      registerModelFactoryTrampoline(ModelFactoryRegistry::visionTrampolineName,
                                     std::make_shared<FixedTrampoline>(this->vision));
    if (this->text)
      registerModelFactoryTrampoline(ModelFactoryRegistry::textTrampolineName,
                                     std::make_shared<FixedTrampoline>(this->text));
  }
  // Clears both names whichever were set. Left in place, these registrations would be seen by
  // later tests that expect no factory, such as the one for the fixed error text.
  ~Frameworks() {
    registerModelFactoryTrampoline(ModelFactoryRegistry::visionTrampolineName, nullptr);
    registerModelFactoryTrampoline(ModelFactoryRegistry::textTrampolineName, nullptr);
  }
};

// The cast to a reference throws `std::bad_cast` for a factory of another type, so a stray
// registration fails the test instead of being skipped.
std::vector<std::string> labels(const std::vector<std::shared_ptr<ModelFactory>>& factories) {
  std::vector<std::string> out;
  for (const auto& f : factories) out.push_back(dynamic_cast<FakeFactory&>(*f).label);
  return out;
}

// Compared exactly, order included, with what resolution asks for. The tokenizer list has no
// weight files, so a separate tokenizer repository is fetched without them.
const std::vector<std::string> modelPatterns{"*.safetensors", "*.json", "*.jinja"};
const std::vector<std::string> tokenizerPatterns{"*.json", "*.jinja"};

}  // namespace

TEST(Resolution, AFolderWithoutTokenizerSourceNeverDownloads) {
  auto downloader = std::make_shared<FakeDownloader>();
  ModelConfiguration folder(std::filesystem::path("/srv/models/org/model"));
  auto resolved = runTask(resolve(folder, downloader));
  EXPECT_TRUE(downloader->calls.empty());
  EXPECT_EQ(resolved.modelDirectory, "/srv/models/org/model");
  // With no tokenizer source given, the tokenizer folder falls back to the model folder.
  EXPECT_EQ(resolved.tokenizerDirectory, "/srv/models/org/model");
  // A folder's name is made of its last two path parts, which gives it the same form as a
  // repository id.
  EXPECT_EQ(resolved.name, "org/model");

  ModelConfiguration withTokenizerFolder(std::filesystem::path("/srv/models/org/model"),
                                         TokenizerSource::directory("/srv/tokenizers/org/tok"));
  // The null downloader is accepted because both the model and the tokenizer are local folders.
  EXPECT_EQ(runTask(resolve(withTokenizerFolder, nullptr)).tokenizerDirectory, "/srv/tokenizers/org/tok");
}

TEST(Resolution, RepositoriesDownloadModelFirstThenTokenizer) {
  auto downloader = std::make_shared<FakeDownloader>();
  int reports = 0;
  // The tokenizer has no revision of its own, and the model's "v2" is not passed on to it: the
  // second call below expects an empty revision.
  ModelConfiguration configuration("org/model", "v2", TokenizerSource::id("org/tokenizer"));
  auto resolved = runTask(resolve(configuration, downloader, true, [&](const Progress& p) {
    ++reports;
    EXPECT_EQ(p.fractionCompleted(), 1.0);
  }));
  EXPECT_EQ(downloader->calls, (std::vector<DownloadCall>{{"org/model", "v2", modelPatterns, true},
                                                          {"org/tokenizer", std::nullopt, tokenizerPatterns, true}}));
  EXPECT_EQ(reports, 1);  // the caller's handler sees only the model download
  EXPECT_EQ(resolved.modelDirectory, "/downloads/org/model");
  EXPECT_EQ(resolved.tokenizerDirectory, "/downloads/org/tokenizer");
  EXPECT_EQ(resolved.name, "org/model");
}

TEST(Resolution, DownloadErrorsPassThrough) {
  auto downloader = std::make_shared<FakeDownloader>();
  // Only the second download fails, which shows that an error in the tokenizer step also reaches
  // the caller.
  downloader->failing = {"org/tokenizer"};
  ModelConfiguration configuration("org/model", "main", TokenizerSource::id("org/tokenizer", "r1"));
  EXPECT_THROW(runTask(resolve(configuration, downloader)), std::runtime_error);
  ASSERT_EQ(downloader->calls.size(), 2u);  // the model download had succeeded
  EXPECT_EQ(downloader->calls[1].revision, "r1");

  // A repository without a downloader is a clear error, not a crash.
  EXPECT_THROW(runTask(resolve(ModelConfiguration("org/model"), nullptr)), std::invalid_argument);
}

TEST(ModelFactory, LoadsFromAFolderWithTheFolderConfiguration) {
  FakeFactory factory("text", {"model-4bit"});
  auto loader = std::make_shared<FakeTokenizerLoader>();
  // This overload takes a plain folder, so no downloader is involved; the path goes straight into
  // the resolved configuration that `_load` records.
  auto context = runTask(factory.load(std::filesystem::path("/srv/models/org/model-4bit"), loader));
  EXPECT_EQ(context.configuration.defaultPrompt, "loaded by text");
  EXPECT_FALSE(context.model->training());

  ASSERT_EQ(factory.received.size(), 1u);
  // Points into `received`, which the `loadContainer` call further down appends to, so it must not
  // be used after that call.
  const auto& resolved = factory.received[0];
  EXPECT_EQ(resolved.modelDirectory, "/srv/models/org/model-4bit");
  EXPECT_EQ(resolved.tokenizerDirectory, "/srv/models/org/model-4bit");
  EXPECT_EQ(resolved.name, "org/model-4bit");
  // A bare folder brings no settings of its own, so the optional parts must arrive empty, not
  // filled with guesses.
  EXPECT_TRUE(resolved.stopStrings.empty() && resolved.eosTokenIds.empty() && resolved.extraEOSTokens.empty());
  EXPECT_FALSE(resolved.toolCallFormat || resolved.reasoningConfig || resolved.messageGenerator);
  EXPECT_EQ(loader->folders, (std::vector<std::filesystem::path>{"/srv/models/org/model-4bit"}));

  // The container route goes through the same `_load`, hence the same marker in the prompt.
  auto container = runTask(factory.loadContainer(std::filesystem::path("/srv/models/org/model-4bit"), loader));
  EXPECT_EQ(runTask(container->configuration()).defaultPrompt, "loaded by text");
}

TEST(ModelFactory, DownloadingLoadResolvesThenLoads) {
  FakeFactory factory("text", {"model"});
  auto downloader = std::make_shared<FakeDownloader>();
  // The stop string is carried along to check that resolution keeps the caller's settings. With no
  // tokenizer source the model folder serves both purposes, so one download is enough.
  auto container = runTask(factory.loadContainer(downloader, std::make_shared<FakeTokenizerLoader>(),
                                                 ModelConfiguration("org/model", "main", std::nullopt, "", {"<end>"})));
  EXPECT_EQ(runTask(container->modelDirectory()), "/downloads/org/model");
  ASSERT_EQ(factory.received.size(), 1u);
  EXPECT_EQ(factory.received[0].tokenizerDirectory, "/downloads/org/model");
  EXPECT_EQ(factory.received[0].stopStrings, (std::set<std::string>{"<end>"}));
  EXPECT_EQ(downloader->calls.size(), 1u);
}

TEST(ModelFactory, WrapGivesTheContainerItsOwnCopyOfTheContext) {
  FakeFactory factory("text", {});
  ModelContext context(ModelConfiguration("org/first"), std::make_shared<StubModel>(), nullptr, nullptr);
  auto container = factory._wrap(context);
  // Changed after wrapping on purpose: the container must still answer with the first name.
  context.configuration = ModelConfiguration("org/second");
  EXPECT_EQ(runTask(container->configuration()).name(), "org/first");
  // The configuration is a separate copy, but the model behind it is the same object.
  EXPECT_EQ(runTask(container->perform([](ModelContext& c) { return c.model.get(); })), context.model.get());
}

TEST(ModelFactory, ConfigurationLookupsGoToTheModelRegistry) {
  FakeFactory factory("text", {});
  ModelConfiguration known("org/known");
  known.defaultPrompt = "Why is the sky blue?";
  factory.registry.registerConfigurations({known});
  EXPECT_TRUE(factory.contains("org/known"));
  EXPECT_EQ(factory.configuration("org/known").defaultPrompt, "Why is the sky blue?");
  EXPECT_FALSE(factory.contains("org/other"));
  // An unknown id is not an error here; the lookup makes a repository configuration for it, while
  // `contains` still says no.
  EXPECT_EQ(factory.configuration("org/other").id, ModelConfiguration::Identifier::id("org/other"));
}

TEST(ModelFactoryRegistry, ListsVisionBeforeTextAndSkipsMissingFrameworks) {
  ModelFactoryRegistry registry;
  // Holds only while no other test has left a framework registered.
  EXPECT_TRUE(registry.modelFactories().empty());
  {
    // Lives in its own block so that its destructor runs before `both` is built; otherwise it
    // would wipe out the newer registrations.
    Frameworks onlyText(nullptr, std::make_shared<FakeFactory>("text", std::set<std::string>{}));
    EXPECT_EQ(labels(registry.modelFactories()), (std::vector<std::string>{"text"}));
  }
  Frameworks both(std::make_shared<FakeFactory>("vision", std::set<std::string>{}),
                  std::make_shared<FakeFactory>("text", std::set<std::string>{}));
  EXPECT_EQ(labels(registry.modelFactories()), (std::vector<std::string>{"vision", "text"}));

  auto extra = std::make_shared<FakeFactory>("extra", std::set<std::string>{});
  // A trampoline may return null, and that one is skipped: the list goes from "text" straight to
  // "extra".
  registry.addTrampoline([] { return std::shared_ptr<ModelFactory>(); });
  registry.addTrampoline([extra] { return extra; });
  EXPECT_EQ(labels(registry.modelFactories()), (std::vector<std::string>{"vision", "text", "extra"}));

  // Nothing is cached: a framework that goes away is no longer offered.
  registerModelFactoryTrampoline(ModelFactoryRegistry::visionTrampolineName, nullptr);
  EXPECT_EQ(labels(registry.modelFactories()), (std::vector<std::string>{"text", "extra"}));
}

TEST(RegistryLoading, WithoutAnyFactoryFailsWithTheFixedText) {
  auto loader = std::make_shared<FakeTokenizerLoader>();
  auto downloader = std::make_shared<FakeDownloader>();
  const std::string expected = "No model factory available via ModelFactoryRegistry";
  EXPECT_EQ(factoryErrorText([&] { runTask(loadModelContainer(std::filesystem::path("/srv/models/org/m"), loader)); }),
            expected);
  // The lack of a factory is noticed before anything is resolved, so the downloader is never
  // called.
  EXPECT_EQ(factoryErrorText([&] { runTask(loadModel(downloader, loader, "org/m", "main")); }), expected);
  EXPECT_TRUE(downloader->calls.empty());
}

TEST(RegistryLoading, TriesVisionThenTextAndReportsOnlyTheLastError) {
  auto vision = std::make_shared<FakeFactory>("vision", std::set<std::string>{"vlm"});
  // Gives the vision factory an error text unlike the text factory's, so the outcome shows whose
  // error was reported.
  vision->refuse = [](const std::string&) { throw ModelFactoryError::invalidConfiguration("vision refuses"); };
  auto text = std::make_shared<FakeFactory>("text", std::set<std::string>{"llm"});
  Frameworks frameworks(vision, text);
  auto loader = std::make_shared<FakeTokenizerLoader>();

  struct Case {
    std::string folder;
    // Either the prompt of the loaded configuration or the error text, so one comparison covers
    // success and failure.
    std::string outcome;
    std::size_t visionAttempts, textAttempts;
  } cases[] = {
      {"vlm", "loaded by vision", 1, 0},  // the first success ends the search
      {"llm", "loaded by text", 1, 1},    // the vision error is dropped
      {"unknown", "Unsupported model type: unknown", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // The factories are shared by all cases, so the counts must start from zero each time.
    vision->received.clear();
    text->received.clear();
    std::string outcome;
    try {
      auto container = runTask(loadModelContainer(std::filesystem::path("/srv/models/org") / c.folder, loader));
      outcome = runTask(container->configuration()).defaultPrompt;
    } catch (const ModelFactoryError& e) {
      outcome = e.errorDescription();
    }
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(vision->received.size(), c.visionAttempts);
    EXPECT_EQ(text->received.size(), c.textAttempts);
  }
  EXPECT_EQ(runTask(loadModel(std::filesystem::path("/srv/models/org/llm"), loader)).configuration.defaultPrompt,
            "loaded by text");
}

TEST(RegistryLoading, EveryAttemptResolvesAgain) {
  // Accepts nothing, so the first attempt fails after its download has already been made.
  auto vision = std::make_shared<FakeFactory>("vision", std::set<std::string>{});
  auto text = std::make_shared<FakeFactory>("text", std::set<std::string>{"model"});
  Frameworks frameworks(vision, text);
  auto downloader = std::make_shared<FakeDownloader>();
  auto loader = std::make_shared<FakeTokenizerLoader>();

  auto context = runTask(loadModel(downloader, loader, "org/model", "rev1", false, {}));
  EXPECT_EQ(context.configuration.defaultPrompt, "loaded by text");
  // Two equal calls, one for each factory tried: the second attempt does not reuse the folder
  // resolved for the first.
  EXPECT_EQ(downloader->calls, (std::vector<DownloadCall>{{"org/model", "rev1", modelPatterns, false},
                                                          {"org/model", "rev1", modelPatterns, false}}));
  ASSERT_EQ(text->received.size(), 1u);
  EXPECT_EQ(text->received[0].name, "org/model");

  // Without this the two calls from above would be added to the count below.
  downloader->calls.clear();
  auto container = runTask(loadModelContainer(downloader, loader, ModelConfiguration("org/model", "rev2")));
  EXPECT_EQ(runTask(container->configuration()).defaultPrompt, "loaded by text");
  EXPECT_EQ(downloader->calls.size(), 2u);
}
